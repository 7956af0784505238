#!/usr/bin/env bash
# Converter benchmark: tovra-qcow2-convert against `qemu-img convert -O raw` (default and -W -m 8)
# on a real-sized disk image, plain and compressed. Prints ratios of qemu-img's time to ours
# (above 1 means we are faster) and fails if an output differs from qemu-img's or is less sparse.
#
# The source image is an ext4 filesystem holding real binaries and headers plus a random region
# and large holes, built once and cached in $TOVRA_BENCH_CACHE (default /var/tmp/tovra-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cache=${TOVRA_BENCH_CACHE:-/var/tmp/tovra-bench}
runs=${QCOW2_BENCH_RUNS:-5}

BUILD_DIR=$build scripts/build --target tovra-qcow2-convert >/dev/null
convert_bin=$build/bin/tovra-qcow2-convert

mkdir -p "$cache"
raw=$cache/disk.raw
plain=$cache/disk.qcow2
compressed=$cache/disk-c.qcow2
if [ ! -f "$compressed" ]; then
  echo "qcow2: building the benchmark image in $cache (once)" >&2
  stage=$cache/stage
  rm -rf "$stage" "$raw"
  mkdir -p "$stage"
  # Hard links keep the staging copy free; mkfs reads the files' contents.
  cp -al /usr/bin "$stage/bin"
  cp -al /usr/include "$stage/include"
  mkfs.ext4 -q -F -E root_owner=0:0 -d "$stage" "$raw" 1600M
  rm -rf "$stage"
  # Data that does not compress, well past the filesystem's used blocks.
  dd if=/dev/urandom of="$raw" bs=1M count=48 seek=1400 conv=notrunc status=none
  qemu-img convert -f raw -O qcow2 "$raw" "$plain.tmp" && mv "$plain.tmp" "$plain"
  qemu-img convert -c -f raw -O qcow2 "$raw" "$compressed.tmp" && mv "$compressed.tmp" "$compressed"
  rm -f "$raw"
fi

out=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-qcow2-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

# Median wall times in seconds of the given commands, one per line, after one warm-up run each. The
# median rather than the mean: this machine is shared, and a burst of load on one run skews a mean.
median_times() {
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$out/t.json" "$@" >/dev/null
  python3 -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$out/t.json"
}
allocated() { stat -c %b "$1" | awk -v f="$1" '{ print $1 * 512 }'; }

status=0
for kind in plain compressed; do
  src=$plain
  [ "$kind" = compressed ] && src=$compressed
  mapfile -t times < <(median_times "$convert_bin $src $out/ours.raw" \
    "qemu-img convert -O raw $src $out/qemu.raw" "qemu-img convert -O raw -W -m 8 $src $out/qemu-w.raw")
  ours=${times[0]} qemu=${times[1]} qemu_w=${times[2]}
  if ! cmp -s "$out/ours.raw" "$out/qemu.raw"; then
    echo "qcow2: $kind output differs from qemu-img's" >&2
    status=1
  fi
  a_ours=$(allocated "$out/ours.raw")
  a_qemu=$(allocated "$out/qemu.raw")
  suffix=""
  [ "$kind" = compressed ] && suffix="_compressed"
  echo "qcow2: $kind ours ${ours}s, qemu-img ${qemu}s, qemu-img -W -m 8 ${qemu_w}s;" \
       "allocated ours $a_ours, qemu-img $a_qemu bytes" >&2
  awk -v q="$qemu" -v o="$ours" -v s="$suffix" \
    'BEGIN { printf "FIGURE qcow2_vs_qemu_img%s %.2f x goal >= 1.0\n", s, q / o }'
  awk -v q="$qemu_w" -v o="$ours" -v s="$suffix" \
    'BEGIN { printf "FIGURE qcow2_vs_qemu_img_w_m8%s %.2f x goal >= 1.0\n", s, q / o }'
  awk -v a="$a_ours" -v b="$a_qemu" -v s="$suffix" \
    'BEGIN { printf "FIGURE qcow2_allocated_vs_qemu_img%s %.3f x goal <= 1.0\n", s, a / b }'
  rm -f "$out"/*.raw
done
exit $status
