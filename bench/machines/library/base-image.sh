#!/usr/bin/env bash
# bench/machines/library/base-image.sh GUEST_DIR — preparing a QCOW2 entry's base image (download of
# the guest's ~200 MB compressed QCOW2 from a loopback server, its check against the published sum,
# conversion, sync and rename into the cache) against `curl -o` + `qemu-img convert` doing the same
# in the same run, each from a cold cache folder: FIGURE base_image_vs_curl_qemu_img, medians of
# ours ÷ the peer's. Runs on its own too (bench/machines.sh calls it with the guest of
# scripts/guest-image):  bench/machines/library/base-image.sh "$(scripts/guest-image build | tail -n 1)"
# Each run's load average and stage times go to standard error, so a figure taken under load can
# be read against it.
set -euo pipefail
cd "$(dirname "$0")/../../.."
guest=$1
build=${BUILD_DIR:-build}
runs=${MACHINES_BENCH_RUNS:-3}
BUILD_DIR=$build scripts/build --target tovra-bench-vm-creation >/dev/null
tool=$PWD/$build/bin/tovra-bench-vm-creation

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-base-image-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true # the server's own "killed" status is not ours
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The QCOW2 under a QCOW2 entry's catalogue path (the x86_64 or arm64 file name alike).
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
# The server makes its sums file from the image on the first request, and the image may not be in
# the page cache yet: paid once here, before either side is timed, as a publisher's sums are ready
# before anyone downloads.
curl -sf -o /dev/null "$base$(dirname "$qcow2_path")/SHA256SUMS"
curl -sf -o /dev/null "$base$qcow2_path"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The two sides alternate, so a burst of load on this shared machine falls on both alike.
ours=() peer=()
for i in $(seq "$runs"); do
  rm -rf "$work/vms" "$work/peer"
  mkdir -p "$work/peer"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  ours+=("$(TOVRA_VMS_DIR=$work/vms "$tool" base ubuntu-24.04 2>"$work/stages")")
  read -r _ downloaded converted _ <"$work/stages"
  start=$(date +%s.%N)
  curl -sf -o "$work/peer/dl.qcow2" "$base$qcow2_path"
  fetched=$(date +%s.%N)
  qemu-img convert -O raw "$work/peer/dl.qcow2" "$work/peer/disk.raw"
  end=$(date +%s.%N)
  peer+=("$(seconds "$start" "$end")")
  echo "machines: base image run $i (load $load): ours ${ours[-1]}s (sums + download + check" \
    "${downloaded}s, converted at ${converted}s, synced and in place at ${ours[-1]}s)," \
    "curl $(seconds "$start" "$fetched")s + qemu-img $(seconds "$fetched" "$end")s = ${peer[-1]}s" >&2
  cmp -s "$work/vms/images/ubuntu-24.04.raw" "$work/peer/disk.raw" ||
    { echo "machines: our base image differs from qemu-img's" >&2; exit 1; }
done
t_ours=$(median "${ours[@]}")
t_peer=$(median "${peer[@]}")
echo "machines: download + convert ours ${ours[*]} s, curl + qemu-img ${peer[*]} s (medians $t_ours, $t_peer)" >&2
awk -v o="$t_ours" -v p="$t_peer" 'BEGIN { printf "FIGURE base_image_vs_curl_qemu_img %.2f x goal <= 1.0\n", o / p }'
