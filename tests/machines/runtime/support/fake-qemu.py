#!/usr/bin/env python3
"""A scripted stand-in for qemu-system-*: speaks QMP on the socket of its -qmp argument and, as QEMU
does with `-chardev socket,path=…,server=on,wait=on,logfile=…`, waits for a client on the console's
and the boot log's sockets before anything runs, writes the console to the client and to the log,
and takes a new client once one leaves; it holds the disk's lock as QEMU does; so the QEMU back end can be driven through the ways a real
QEMU ends, fails, pauses and outlives its owner without booting anything.

FAKE_QEMU_MODE picks the behaviour:
  normal             runs until quit (SHUTDOWN guest=false) or system_powerdown (a guest power-off)
  exit-during-start  writes a QEMU-like error line and exits 1 before QMP appears
  crash-after-start  runs, then exits 1 with a last words line
  no-qmp             never opens its monitor, ignores SIGTERM (stuck early)
  ignore-quit        answers quit but never ends, ignores SIGTERM
  kvm-internal-error with -accel kvm: reports running, then stops with "internal-error" as KVM
                     does on nested hosts; emulated it runs normally
  kvm-init-fail      with -accel kvm: cannot initialise KVM and exits 1; emulated it runs normally
  internal-error     stops with "internal-error" whatever the accelerator
  io-error           runs, then pauses after a write error on a full disk; cont resumes it
  flood              runs, writing console text as fast as the console takes it (benchmarks)
  exit-during-forward
                     runs, then ends without answering a human-monitor-command (a hostfwd_add)
  exit-during-forward-held
                     the same, with its monitor connection held open a moment longer by a
                     leftover child, so that QEMU's end is seen before the monitor's
  chatty             as normal, and writes "tick N" to the console every 0.2 s
  console-flood      runs, writing FAKE_QEMU_FLOOD_BYTES (6000000) of numbered 100-byte lines at
                     about 1.5 MB/s as QEMU's virtconsole passes a guest's output on: what the
                     console cannot take at once is dropped, never waited for; then the line
                     "flood-end dropped=N" (written whole)
FAKE_QEMU_LOG, when set, gets one line per launch: the accelerator, then facts about the process
(its session, parent-death signal and open descriptors).
"""
import ctypes
import fcntl
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

mode = os.environ.get("FAKE_QEMU_MODE", "normal")
args = sys.argv[1:]
accel = args[args.index("-accel") + 1] if "-accel" in args else ""
kvm = accel.startswith("kvm")
qmp_path = next(a[len("unix:"):].split(",")[0] for a in args if a.startswith("unix:") and ",server=on" in a)


def chardev(name):
    """The options of `-chardev socket,id=NAME,…` as a dict."""
    for i, a in enumerate(args[:-1]):
        if a == "-chardev" and args[i + 1].startswith("socket,id=%s," % name):
            return dict(p.split("=", 1) for p in args[i + 1].split(",")[1:] if "=" in p)
    return {}


def note_launch():
    path = os.environ.get("FAKE_QEMU_LOG")
    if not path:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    deathsig = ctypes.c_int(0)
    libc.prctl(2, ctypes.byref(deathsig), 0, 0, 0)  # PR_GET_PDEATHSIG
    # The listing's own descriptor shows in the listing: leave it out.
    fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd") if os.path.exists("/proc/self/fd/" + fd))
    facts = {
        "accel": accel,
        "session_leader": os.getsid(0) == os.getpid(),
        "deathsig": deathsig.value,
        "fds": fds,
    }
    with open(path, "a") as log:
        log.write(json.dumps(facts) + "\n")


note_launch()


def hold_disk():
    """QEMU's lock on the disk it opens: a shared lock on one of its permission bytes."""
    for i, a in enumerate(args[:-1]):
        if a == "-drive" and args[i + 1].startswith("if=none,id=disk0,"):
            path = args[i + 1].replace(",,", "\0").split("file=", 1)[1].split(",")[0].replace("\0", ",")
            try:
                fd = os.open(path, os.O_RDONLY)
            except OSError:
                return None
            F_OFD_SETLK = 37
            fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_RDLCK, os.SEEK_SET, 100, 1, 0))
            return fd
    return None


disk_lock = hold_disk()

if mode == "exit-during-start":
    sys.stderr.write("qemu-system-x86_64: -drive if=none,id=disk0,file=disk.img: Could not open 'disk.img': Permission denied\n")
    sys.exit(1)
if mode == "kvm-init-fail" and kvm:
    sys.stderr.write("Could not access KVM kernel module: No such file or directory\n")
    sys.stderr.write("qemu-system-x86_64: -accel kvm: failed to initialize kvm: No such file or directory\n")
    sys.exit(1)
if mode in ("ignore-quit", "no-qmp"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "no-qmp":
    while True:
        time.sleep(60)

class Line:
    """One listening chardev: a client at a time, the next one taken once it leaves; what is written
    while none is connected goes only to the log, as QEMU's does."""

    def __init__(self, options):
        self.path = options.get("path")
        self.log = open(options["logfile"], "ab", buffering=0) if "logfile" in options else None
        self.client = None
        self.guard = threading.Lock()
        if not self.path:
            return
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)

    def wait(self):
        if self.path:
            self.client, _ = self.server.accept()
            threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                if not self.client.recv(65536):
                    raise OSError
            except OSError:
                with self.guard:
                    self.client = None
                self.client, _ = self.server.accept()

    def write(self, data):
        with self.guard:
            client = self.client
        if client is not None:
            try:
                client.sendall(data)
            except OSError:
                pass
        if self.log:
            self.log.write(data)


console_line = Line(chardev("con0"))
serial_line = Line(chardev("ser0"))
console_line.wait()
serial_line.wait()

status = "running"
lock = threading.Lock()
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    os.unlink(qmp_path)
except FileNotFoundError:
    pass
server.bind(qmp_path)
server.listen(1)


def send(conn, message):
    with lock:
        conn.sendall((json.dumps(message) + "\r\n").encode())


def event(conn, name, data=None):
    message = {"event": name, "timestamp": {"seconds": int(time.time()), "microseconds": 0}}
    if data is not None:
        message["data"] = data
    send(conn, message)


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.daemon = True
    timer.start()


def guest_output(text):
    console_line.write(text.encode())


def after_running(conn):
    global status
    if mode == "kvm-internal-error" and kvm or mode == "internal-error":
        def stop():
            global status
            sys.stderr.write("KVM internal error. Suberror: 1\nemulation failure\n" if kvm else
                             "qemu-system-x86_64: the guest stopped: internal error\n")
            sys.stderr.flush()
            status = "internal-error"
            event(conn, "STOP")
        later(0.1, stop)
    elif mode == "crash-after-start":
        def crash():
            sys.stderr.write("qemu-system-x86_64: fatal: the virtual CPU crashed\n")
            sys.stderr.flush()
            os._exit(1)
        later(0.3, crash)
    elif mode == "io-error":
        def pause():
            global status
            status = "io-error"
            event(conn, "BLOCK_IO_ERROR", {"device": "disk0", "node-name": "#block123", "operation": "write",
                                           "action": "stop", "nospace": True, "reason": "No space left on device"})
            event(conn, "STOP")
        later(0.2, pause)
    elif mode == "flood":
        def flood():
            line = bytes(48 + (i * 7) % 75 for i in range(79)) + b"\r\n"
            block = line * 800
            while True:
                try:
                    console_line.client.sendall(block)
                except (OSError, AttributeError):
                    return
        threading.Thread(target=flood, daemon=True).start()
    elif mode == "chatty":
        guest_output("fake guest: booted\r\nlogin: ")
        def chatter():
            n = 0
            while True:
                time.sleep(0.2)
                n += 1
                guest_output("tick %d\r\n" % n)
        threading.Thread(target=chatter, daemon=True).start()
    elif mode == "console-flood":
        def console_flood():
            total = int(os.environ.get("FAKE_QEMU_FLOOD_BYTES", "6000000"))
            dropped = 0
            number = 0
            started = time.monotonic()
            while number * 100 < total:
                burst = b"".join(b"line %08d " % (number + i) + b"x" * 84 + b"\r\n" for i in range(160))
                number += 160
                # Sent without waiting, the socket's mode untouched: the line's reader shares it.
                client = console_line.client
                try:
                    written = client.send(burst, socket.MSG_DONTWAIT) if client is not None else 0
                except BlockingIOError:
                    written = 0
                except OSError:
                    return
                dropped += len(burst) - written
                # 16000 bytes a burst at 1.5 MB/s.
                delay = started + number * 100 / 1.5e6 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            console_line.write(b"flood-end dropped=%d\r\n" % dropped)
        threading.Thread(target=console_flood, daemon=True).start()
    else:
        guest_output("fake guest: booted\r\nlogin: ")


reported_running = False


def serve_monitor(conn):
    global status, reported_running
    send(conn, {"QMP": {"version": {"qemu": {"major": 7, "minor": 2, "micro": 0}}, "capabilities": []}})
    buffer = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return  # QEMU runs on without a monitor client
        buffer += data
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            if not line.strip():
                continue
            command = json.loads(line).get("execute")
            if command == "qmp_capabilities":
                send(conn, {"return": {}})
            elif command == "query-status":
                send(conn, {"return": {"status": status, "running": status == "running", "singlestep": False}})
                if status == "running" and not reported_running:
                    reported_running = True
                    after_running(conn)
            elif command == "cont":
                send(conn, {"return": {}})
                if status == "io-error":
                    status = "running"
                    event(conn, "RESUME")
            elif command == "system_powerdown":
                send(conn, {"return": {}})
                event(conn, "POWERDOWN")
                def power_off():
                    event(conn, "SHUTDOWN", {"guest": True, "reason": "guest-shutdown"})
                    os._exit(0)
                later(0.1, power_off)
            elif command == "human-monitor-command" and mode.startswith("exit-during-forward"):
                # Never answered: QEMU ends with the command pending.
                if mode.endswith("-held") and os.fork() == 0:
                    keep = conn.fileno()
                    os.closerange(0, keep)
                    os.closerange(keep + 1, 1024)
                    time.sleep(2)
                    os._exit(0)
                sys.stderr.write("qemu-system-x86_64: terminating on signal 15\n")
                sys.stderr.flush()
                os._exit(1)
            elif command == "quit":
                send(conn, {"return": {}})
                if mode != "ignore-quit":
                    event(conn, "SHUTDOWN", {"guest": False, "reason": "host-qmp-quit"})
                    os._exit(0)
            else:
                send(conn, {"error": {"class": "CommandNotFound", "desc": "The command %s has not been found" % command}})


# A monitor client at a time, as QEMU's: a new owner connects once the earlier one is gone.
while True:
    conn, _ = server.accept()
    try:
        serve_monitor(conn)
    except (ConnectionError, OSError):
        pass
