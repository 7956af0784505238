#!/usr/bin/env bash
# Boot and stop benchmarks on a real machine made from the guest of scripts/guest-image, all under
# QEMU with isolated networking (bench/machines.sh runs this):
#  - machines_first_boot_to_prompt: a fresh machine's first start() to its console prompt;
#  - machines_start_to_prompt_vs_qemu: a later start() to the prompt against the same QEMU command
#    line started by hand with the console on a pipe, alternating, same run;
#  - machines_stop_vs_guest_poweroff: stop(30) to stopped against the power button to the guest's
#    own power-off as QEMU reports it, in the same stops.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. bench/lib.sh
build=${BUILD_DIR:-build}
runs=${MACHINES_BOOT_RUNS:-2}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target tovra-bench-vm-creation tovra-bench-vm-boot >/dev/null
create=$PWD/$build/bin/tovra-bench-vm-creation
boot=$PWD/$build/bin/tovra-bench-vm-boot
guest=$(scripts/guest-image build | tail -n 1)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-boot-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

serve_guest "$work" "$guest"
export TOVRA_IMAGE_MIRROR=$mirror HOME=$work/home TOVRA_VMS_DIR=$work/vms
mkdir -p "$HOME"
"$create" create debian-13 "Boot Bench" >/dev/null
id=boot-bench

mean() { python3 -c 'import sys; v=[float(x) for x in sys.argv[1:]]; print(sum(v)/len(v))' "$@"; }

read -r first stop poweroff < <("$boot" ours "$id")
echo "machines: first boot to prompt ${first}s; stop ${stop}s, guest power-off ${poweroff}s" >&2
stops=("$stop") poweroffs=("$poweroff")
ours=() hand=()
ours_run() {
  read -r prompt stop poweroff < <("$boot" ours "$id")
  ours+=("$prompt") stops+=("$stop") poweroffs+=("$poweroff")
}
# Alternating which goes first, so a machine getting busier or quieter favours neither side.
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    hand+=("$("$boot" hand "$id")")
    ours_run
  else
    ours_run
    hand+=("$("$boot" hand "$id")")
  fi
  echo "machines: run $i: ours ${ours[-1]}s, by hand ${hand[-1]}s" >&2
done
t_ours=$(mean "${ours[@]}") t_hand=$(mean "${hand[@]}")
t_stop=$(mean "${stops[@]}") t_off=$(mean "${poweroffs[@]}")
echo "machines: start to prompt ours ${t_ours}s, by hand ${t_hand}s; stop ${t_stop}s vs power-off ${t_off}s" >&2
awk -v t="$first" 'BEGIN { printf "FIGURE machines_first_boot_to_prompt %.1f s goal <= 60\n", t }'
awk -v o="$t_ours" -v h="$t_hand" 'BEGIN { printf "FIGURE machines_start_to_prompt_vs_qemu %.3f x goal <= 1.05\n", o / h }'
awk -v s="$t_stop" -v p="$t_off" 'BEGIN { printf "FIGURE machines_stop_vs_guest_poweroff %.3f x goal <= 1.1\n", s / p }'
