#!/usr/bin/env bash
# Forward and SSH-by-name benchmarks on a real machine made from the guest of scripts/guest-image,
# under QEMU with isolated networking (bench/machines.sh runs this):
#  - machines_forward_add_ms: a forward added on the running guest until a connection through it
#    gets the first byte of a guest service that answers at once (median of the rounds); the same
#    for the guest's SSH server, whose start of a session is the guest's own cost, goes to stderr;
#  - machines_ssh_alias_vs_plain: `ssh tovra-<id> true` through ~/.ssh/config's Include against
#    `ssh -p P user@127.0.0.1 true` with the entry's options, alternating, same run.
set -euo pipefail
cd "$(dirname "$0")/../../.."
. bench/lib.sh
build=${BUILD_DIR:-build}
rounds=${MACHINES_FORWARD_ROUNDS:-8}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target tovra-bench-vm-creation tovra-bench-vm-forward >/dev/null
create=$PWD/$build/bin/tovra-bench-vm-creation
forward=$PWD/$build/bin/tovra-bench-vm-forward
guest=$(scripts/guest-image build | tail -n 1)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-forward-bench.XXXXXX")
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
mkdir -p "$HOME/.ssh"
chmod 700 "$HOME/.ssh"
# The machine's seed authorises the user's keys: the benchmark's own.
ssh-keygen -q -t ed25519 -N '' -f "$HOME/.ssh/id_ed25519"
"$create" create debian-13 "Forward Bench" >/dev/null

read -r forward_ms alias_s plain_s applied_ms sshd_ms < <("$forward" forward-bench "$rounds")
echo "machines: forward added and reached in ${forward_ms} ms (opened by QEMU after ${applied_ms} ms;" \
  "the guest's SSH banner through a new forward after ${sshd_ms} ms);" \
  "ssh by name ${alias_s}s, plain ${plain_s}s" >&2
awk -v t="$forward_ms" 'BEGIN { printf "FIGURE machines_forward_add_ms %.1f ms goal <= 100\n", t }'
awk -v a="$alias_s" -v p="$plain_s" 'BEGIN { printf "FIGURE machines_ssh_alias_vs_plain %.3f x goal <= 1.05\n", a / p }'
