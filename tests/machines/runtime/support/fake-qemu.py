#!/usr/bin/env python3
"""A scripted stand-in for qemu-system-*: speaks QMP on the socket of its -qmp argument and writes
to the console descriptor it is handed (3), so the QEMU back end can be driven through the ways
a real QEMU ends, fails and pauses without booting anything.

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
  console-flood      runs, writing FAKE_QEMU_FLOOD_BYTES (6000000) of numbered 100-byte lines at
                     about 1.5 MB/s as QEMU's virtconsole passes a guest's output on: what the
                     console cannot take at once is dropped, never waited for; then the line
                     "flood-end dropped=N" (written whole)
FAKE_QEMU_LOG, when set, gets one line per launch: the accelerator, then facts about the process
(its session, parent-death signal and open descriptors).
"""
import ctypes
import json
import os
import signal
import socket
import sys
import threading
import time

mode = os.environ.get("FAKE_QEMU_MODE", "normal")
args = sys.argv[1:]
accel = args[args.index("-accel") + 1] if "-accel" in args else ""
kvm = accel.startswith("kvm")
qmp_path = next(a[len("unix:"):].split(",")[0] for a in args if a.startswith("unix:") and ",server=on" in a)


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

try:
    console = os.fdopen(3, "wb", buffering=0)
except OSError:
    console = None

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
    if console:
        try:
            console.write(text.encode())
        except OSError:
            pass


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
                    os.write(3, block)
                except OSError:
                    return
        threading.Thread(target=flood, daemon=True).start()
    elif mode == "console-flood":
        def console_flood():
            import fcntl
            total = int(os.environ.get("FAKE_QEMU_FLOOD_BYTES", "6000000"))
            fcntl.fcntl(3, fcntl.F_SETFL, fcntl.fcntl(3, fcntl.F_GETFL) | os.O_NONBLOCK)
            dropped = 0
            number = 0
            started = time.monotonic()
            while number * 100 < total:
                burst = b"".join(b"line %08d " % (number + i) + b"x" * 84 + b"\r\n" for i in range(160))
                number += 160
                try:
                    written = os.write(3, burst)
                except BlockingIOError:
                    written = 0
                except OSError:
                    return
                dropped += len(burst) - written
                # 16000 bytes a burst at 1.5 MB/s.
                delay = started + number * 100 / 1.5e6 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            fcntl.fcntl(3, fcntl.F_SETFL, fcntl.fcntl(3, fcntl.F_GETFL) & ~os.O_NONBLOCK)
            try:
                os.write(3, b"flood-end dropped=%d\r\n" % dropped)
            except OSError:
                pass
        threading.Thread(target=console_flood, daemon=True).start()
    else:
        guest_output("fake guest: booted\r\nlogin: ")


conn, _ = server.accept()
send(conn, {"QMP": {"version": {"qemu": {"major": 7, "minor": 2, "micro": 0}}, "capabilities": []}})
buffer = b""
reported_running = False
while True:
    data = conn.recv(65536)
    if not data:
        if mode == "ignore-quit":
            while True:
                time.sleep(60)
        sys.exit(0)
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
        elif command == "quit":
            send(conn, {"return": {}})
            if mode != "ignore-quit":
                event(conn, "SHUTDOWN", {"guest": False, "reason": "host-qmp-quit"})
                os._exit(0)
        else:
            send(conn, {"error": {"class": "CommandNotFound", "desc": "The command %s has not been found" % command}})
