#!/usr/bin/env bash
# Console flood, machine creation, boot and program benchmarks on the real Debian guest of scripts/guest-image (built
# once, cached); bench/machines/runtime/boot.sh and bench/machines/app/app.sh say what they measure:
#  - creating a machine from the cached 1.6 GiB base (copy + grow + seed), against the 1 s goal,
#    and the machine folder's allocated size against the base's allocated size + 10 MB;
#  - preparing a QCOW2 entry's base image (download of the ~200 MB compressed QCOW2 from a
#    loopback server + conversion) against `curl -o` + `qemu-img convert` doing the same
#    (bench/machines/library/base-image.sh, which runs on its own too).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${MACHINES_BENCH_RUNS:-3}

BUILD_DIR=$build scripts/build --target tovra-bench-vm-creation tovra-bench-console-flood tovra-bench-boot-reader \
  tovra-bench-snapshot >/dev/null
tool=$PWD/$build/bin/tovra-bench-vm-creation

# The event loop's lateness while a guest floods its console and two clients read (no guest image needed).
"$build/bin/tovra-bench-console-flood" "${MACHINES_FLOOD_SECONDS:-10}"
# Console throughput with the boot-stage reader following a boot against without it (no guest image needed).
"$build/bin/tovra-bench-boot-reader" "${MACHINES_BOOT_READER_SECONDS:-3}" "${MACHINES_BOOT_READER_ROUNDS:-5}"
# Snapshots of a 10 GiB disk with 1 GiB written (no guest image needed): on the host's file system
# against cp, and on an XFS with reflink made in a file and mounted in a mount namespace of our own.
bench/machines/snapshot.sh "$PWD/$build/bin/tovra-bench-snapshot"
guest=$(scripts/guest-image build | tail -n 1)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-machines-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true # the server's own "killed" status is not ours
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Download + conversion, ours against curl + qemu-img (its own server and folders).
bench/machines/library/base-image.sh "$guest"

# A base image in the cache for the creations below: prepared once, not timed.
qcow2_path=$(uname -m | sed -e 's/x86_64/amd64/' -e 's/aarch64/arm64/')
qcow2_path=/noble/current/noble-server-cloudimg-$qcow2_path.img
mkdir -p "$work/www$(dirname "$qcow2_path")"
ln -s "$guest/guest.qcow2" "$work/www$qcow2_path"
mkfifo "$work/address"
scripts/image-server "$work/www" >"$work/address" &
server_pid=$!
read -r base <"$work/address"
export TOVRA_IMAGE_MIRROR=$base HOME=$work/home
mkdir -p "$HOME"
TOVRA_VMS_DIR=$work/vms "$tool" base ubuntu-24.04 >/dev/null 2>"$work/prepare.err" ||
  { cat "$work/prepare.err" >&2; exit 1; }

mean() { python3 -c 'import sys; v=[float(x) for x in sys.argv[1:]]; print(sum(v)/len(v))' "$@"; }
allocated() { du -s --block-size=1 "$1" | cut -f1; }

# Creation from the cached base.
base_raw=$work/vms/images/ubuntu-24.04.raw
times=()
for i in $(seq "$runs"); do
  times+=("$(TOVRA_VMS_DIR=$work/vms "$tool" create ubuntu-24.04 "bench $i")")
done
t_create=$(mean "${times[@]}")
a_base=$(allocated "$base_raw")
a_vm=$(allocated "$work/vms/bench-1")
echo "machines: create ${t_create}s; allocated base $a_base, machine folder $a_vm bytes" >&2
awk -v t="$t_create" 'BEGIN { printf "FIGURE create_from_cached_base %.3f s goal <= 1.0\n", t }'
awk -v a="$a_vm" -v b="$a_base" 'BEGIN { printf "FIGURE create_allocated_over_base %.1f MB goal <= 10.0\n", (a - b) / 1e6 }'

# Booting and stopping a real machine under QEMU.
bench/machines/runtime/boot.sh

# A forward added on a running machine, and `ssh tovra-<id>` against plain ssh.
bench/machines/runtime/forward.sh

# The window's reload and the program with machines running: memory, idle CPU, quit.
bench/machines/app/app.sh
