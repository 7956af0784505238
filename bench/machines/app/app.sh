#!/usr/bin/env bash
# The machines program as its user runs it (bench/machines.sh runs this; minutes, real QEMU):
#  - machines_reload_200: the window's reload of 200 records whose ids changed (offscreen driver);
#  - machines_app_rss and machines_app_cpu: TovraMachines with its window shown on a virtual display,
#    20 stopped machines and 2 running guests of scripts/guest-image (started from the window by
#    keys, booted until their SSH servers answer): resident memory after a settle, then the CPU time
#    of our process alone (not QEMU's) over 60 seconds, its 2-second refresh included;
#  - machines_quit_vs_poweroff: with both guests running, the program's quit on SIGTERM until it has
#    exited, against the slower guest's own power-off (poweroff run inside both guests over SSH at
#    once, until their QEMUs have ended) measured in the same run. Guests run with isolated networking.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. bench/lib.sh
build=${BUILD_DIR:-build}

if [ "${1:-}" != --on-display ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" --target tovra-bench-machines-window tovra-bench-vm-creation TovraMachines >/dev/null
  QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-machines-window" reload
  exec xvfb-run -a -s "-noreset -screen 0 1280x800x24" "$0" --on-display
fi

tool=$PWD/$build/bin/tovra-bench-machines-window
create=$PWD/$build/bin/tovra-bench-vm-creation
guest=$(scripts/guest-image build | tail -n 1)
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-app-bench.XXXXXX")
server_pid= app_pid=
cleanup() {
  # The program ends its guests on SIGTERM; SIGKILL of what is left.
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  local pid
  for pid in $(qemu_pids); do kill -9 "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# QEMUs of this run: their command lines name a disk in our VMs folder. (One pgrep: a walk of /proc
# from the shell takes seconds on a loaded machine, which the timings below would count.)
qemu_pids() { pgrep -f -- "qemu-system.*$work/vms/" || true; }
# The loopback port forwarded to a guest's SSH server, by its QEMU's pid.
ssh_port() { tr '\0' ' ' <"/proc/$1/cmdline" | sed -n 's/.*hostfwd=tcp:127\.0\.0\.1:\([0-9]*\)-:22.*/\1/p'; }
# True once the guest's SSH server sends its banner.
ssh_answers() { timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -c 4 <&3" 2>/dev/null | grep -q '^SSH-'; }
wait_until() { # seconds, what, command…
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || { echo "machines app bench: timed out waiting for $what" >&2; exit 1; }
    sleep 0.1
  done
}
two_guests_up() {
  local pids=($(qemu_pids)) pid port
  [ ${#pids[@]} -eq 2 ] || return 1
  for pid in "${pids[@]}"; do
    port=$(ssh_port "$pid")
    [ -n "$port" ] && ssh_answers "$port" || return 1
  done
}
no_guests() { [ -z "$(qemu_pids)" ]; }
keys() { xdotool windowfocus --sync "$window" key --delay 300 "$@"; }
now() { date +%s.%N; }

# The guest as the "debian-13" download, through the mirror setting.
serve_guest "$work" "$guest"
export TOVRA_IMAGE_MIRROR=$mirror HOME=$work/home TOVRA_VMS_DIR=$work/vms TOVRA_CONFIG_DIR=$work/config \
  XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=xcb
mkdir -p "$HOME/.ssh" "$TOVRA_CONFIG_DIR" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
echo '{"vmNetwork": "isolated"}' >"$TOVRA_CONFIG_DIR/settings.json"
key=$HOME/.ssh/id_ed25519
ssh-keygen -q -t ed25519 -N "" -C tovra-bench -f "$key"

# Two guests (the oldest records: the first two rows), then 20 stopped machines. The names carry our
# pid: the QEMU control sockets live in a folder shared with other runs.
"$create" create debian-13 "appbench-$$-a" >/dev/null
"$create" create debian-13 "appbench-$$-b" >/dev/null
"$tool" records 20

"$build/bin/TovraMachines" >"$work/app.log" 2>&1 &
app_pid=$!
window=$(xdotool search --sync --name '^Machines$' | head -n 1)
sleep 2
keys Down space Down space
wait_until 60 "two QEMUs" test "$(qemu_pids | wc -l)" -eq 2
start=$(now)
wait_until 1800 "both guests' SSH servers" two_guests_up
echo "machines app bench: both guests answered SSH $(awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.0f", e - s }') s after their start" >&2

program_figures "$app_pid" machines_app 45 0.3

# The guests' own power-off: both SSH sessions are open and waiting before either is told to go.
mkfifo "$work/go"
ssh_pids=()
for pid in $(qemu_pids); do
  port=$(ssh_port "$pid")
  ssh -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -p "$port" "$(id -un)@127.0.0.1" \
    'echo ready; read -r _; if [ "$(id -u)" = 0 ]; then poweroff; else sudo -n poweroff; fi' \
    <"$work/go" >"$work/ssh-$port.out" 2>&1 &
  ssh_pids+=($!)
done
exec 4>"$work/go"
wait_until 120 "both SSH sessions" bash -c "[ \$(cat '$work'/ssh-*.out 2>/dev/null | grep -c '^ready') -eq 2 ]"
start=$(now)
echo >&4
exec 4>&-
wait_until 120 "the guests' power-off" no_guests
t_poweroff=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
for pid in "${ssh_pids[@]}"; do wait "$pid" 2>/dev/null || true; done

# Both again from the window, then the program's quit on SIGTERM.
sleep 3
keys Up space Down space
wait_until 60 "two QEMUs" test "$(qemu_pids | wc -l)" -eq 2
wait_until 1800 "both guests' SSH servers" two_guests_up
sleep 5
start=$(now)
kill -TERM "$app_pid"
# When the guests were off, beside when the program ended.
( until no_guests; do sleep 0.05; done; now >"$work/guests-off" ) &
watcher=$!
status=0
wait "$app_pid" || status=$?
t_quit=$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')
app_pid=
wait "$watcher" || true
t_off=$(awk -v s="$start" -v e="$(cat "$work/guests-off")" 'BEGIN { print e - s }')
[ "$status" -eq 0 ] || echo "machines app bench: the program ended with status $status" >&2
awk -v q="$t_quit" -v o="$t_off" 'BEGIN { exit !(o > q + 0.5) }' &&
  echo "machines app bench: a QEMU outlived the program by $(awk -v q="$t_quit" -v o="$t_off" 'BEGIN { print o - q }') s" >&2
echo "machines app bench: quit ${t_quit}s (guests off after ${t_off}s), slower guest's own power-off ${t_poweroff}s" >&2
if [ "$status" -ne 0 ] || awk -v q="$t_quit" 'BEGIN { exit !(q > 17.5) }'; then
  echo "machines app bench: the program's log:" >&2
  tail -n 40 "$work/app.log" >&2
fi
awk -v q="$t_quit" -v p="$t_poweroff" 'BEGIN { printf "FIGURE machines_quit_vs_poweroff %.2f x goal <= 1.1\n", q / p }'
