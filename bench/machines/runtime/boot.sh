#!/usr/bin/env bash
# Boot and stop benchmarks on a real machine made from the guest of scripts/guest-image, all under
# QEMU with isolated networking (bench/machines.sh runs this):
#  - machines_first_boot_to_prompt: a fresh machine's first start() to its console prompt;
#  - machines_start_to_prompt_vs_qemu: a later start() to the prompt against the same QEMU command
#    line started by hand with the console on a pipe, alternating, same run;
#  - machines_stop_vs_guest_poweroff: stop(30) to stopped against the power button to the guest's
#    own power-off as QEMU reports it, in the same stops.
# The by-hand QEMU runs on the accelerator the program's own runs ended up on (KVM, or emulated
# after the fallback from a KVM that cannot run guests). Every run has a limit, and whatever ends
# this script (the end, a failure, SIGINT, SIGTERM, SIGHUP) ends the run under way with its QEMU.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. bench/lib.sh
build=${BUILD_DIR:-build}
runs=${MACHINES_BOOT_RUNS:-2}
# One boot, from launch to the guest's power-off (the tool's own prompt limit is 900 s).
limit=${MACHINES_BOOT_LIMIT:-1200}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target tovra-bench-vm-creation tovra-bench-vm-boot >/dev/null
create=$PWD/$build/bin/tovra-bench-vm-creation
boot=$PWD/$build/bin/tovra-bench-vm-boot
guest=$(scripts/guest-image build | tail -n 1)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-boot-bench.XXXXXX")
server_pid= run_pid=
cleanup() {
  local pid
  # The run under way first (timeout hands the signal on to the tool, which ends its QEMU).
  for pid in $run_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # A QEMU left behind by a tool killed outright (QEMU outlives a killed program by design): each
  # names a file of this run's own folder.
  for pid in $(grep -lsF -- "$work/vms/" /proc/[0-9]*/cmdline | cut -d/ -f3); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# limited LIMIT COMMAND… — runs COMMAND in the background within LIMIT seconds, its output in
# $work/out, so that a signal to this script is seen at once (bash waits for a foreground child
# before it runs a trap) and the trap can end it.
limited() {
  local seconds=$1 status=0
  shift
  timeout --kill-after=30 "$seconds" "$@" >"$work/out" &
  run_pid=$!
  wait "$run_pid" || status=$?
  run_pid=
  if [ "$status" -eq 124 ]; then echo "machines: gave up after ${seconds}s: $*" >&2; fi
  return "$status"
}

serve_guest "$work" "$guest"
export TOVRA_IMAGE_MIRROR=$mirror HOME=$work/home TOVRA_VMS_DIR=$work/vms
mkdir -p "$HOME"
limited 600 "$create" create debian-13 "Boot Bench"
id=boot-bench

mean() { python3 -c 'import sys; v=[float(x) for x in sys.argv[1:]]; print(sum(v)/len(v))' "$@"; }

limited "$limit" "$boot" ours "$id"
read -r first stop poweroff accel <"$work/out"
echo "machines: first boot to prompt ${first}s on ${accel}; stop ${stop}s, guest power-off ${poweroff}s" >&2
stops=("$stop") poweroffs=("$poweroff")
ours=() hand=()
ours_run() {
  limited "$limit" "$boot" ours "$id"
  read -r prompt stop poweroff accel <"$work/out"
  ours+=("$prompt") stops+=("$stop") poweroffs+=("$poweroff")
}
hand_run() {
  limited "$limit" "$boot" hand "$id" "$accel"
  hand+=("$(cat "$work/out")")
}
# Alternating which goes first, so a machine getting busier or quieter favours neither side.
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    hand_run
    ours_run
  else
    ours_run
    hand_run
  fi
  echo "machines: run $i: ours ${ours[-1]}s, by hand ${hand[-1]}s (${accel})" >&2
done
t_ours=$(mean "${ours[@]}") t_hand=$(mean "${hand[@]}")
t_stop=$(mean "${stops[@]}") t_off=$(mean "${poweroffs[@]}")
echo "machines: start to prompt ours ${t_ours}s, by hand ${t_hand}s; stop ${t_stop}s vs power-off ${t_off}s" >&2
awk -v t="$first" 'BEGIN { printf "FIGURE machines_first_boot_to_prompt %.1f s goal <= 60\n", t }'
awk -v o="$t_ours" -v h="$t_hand" 'BEGIN { printf "FIGURE machines_start_to_prompt_vs_qemu %.3f x goal <= 1.05\n", o / h }'
awk -v s="$t_stop" -v p="$t_off" 'BEGIN { printf "FIGURE machines_stop_vs_guest_poweroff %.3f x goal <= 1.1\n", s / p }'
