#!/usr/bin/env bash
# Image download benchmark: a 1 GiB image over loopback from scripts/image-server.
#  download_vs_curl       our download (part file, digest following the bytes) against `curl -o`
#                         of the same file in the same run: ratio of throughputs (ours ÷ curl's).
#  download_resume_waste  the server cuts the transfer once at half; bytes fetched after the cut
#                         ÷ bytes that remained (1.0: not a byte fetched twice).
# The image is random bytes, made once and cached in $TOVRA_BENCH_CACHE (default /var/tmp/tovra-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cache=${TOVRA_BENCH_CACHE:-/var/tmp/tovra-bench}
runs=${IMAGES_BENCH_RUNS:-3}

BUILD_DIR=$build scripts/build --target tovra-bench-download >/dev/null
download_bin=$build/bin/tovra-bench-download

mkdir -p "$cache"
image=$cache/image-1g.img
size=$((1 << 30))
if [ ! -f "$image" ] || [ "$(stat -c %s "$image")" -ne $size ]; then
  echo "images: making a 1 GiB image in $cache (once)" >&2
  head -c $size /dev/urandom >"$image.tmp" && mv "$image.tmp" "$image"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-images-bench.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/out"
ln -s "$image" "$work/www/image.img"
expected=$(sha256sum "$image" | cut -d' ' -f1)

# serve NAME [OPTIONS…] — starts scripts/image-server on $work/www; sets `address`.
serve() {
  local name=$1
  shift
  mkfifo "$work/$name.address"
  scripts/image-server "$work/www" "$@" >"$work/$name.address" &
  pids+=($!)
  read -r address <"$work/$name.address"
}

serve plain
plain=$address
# Both clients alternate, so a burst of load on this shared machine falls on both alike; the median
# of each is compared.
ours=() theirs=()
for _ in $(seq "$runs"); do
  read -r seconds digest < <("$download_bin" "$plain/image.img" "$work/out" sha256)
  [ "$digest" = "$expected" ] || { echo "images: our download's digest differs" >&2; exit 1; }
  ours+=("$seconds")
  start=$(date +%s.%N)
  curl -sf -o "$work/out/curl.img" "$plain/image.img"
  theirs+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')")
  rm -f "$work/out/curl.img"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_ours=$(median "${ours[@]}")
m_curl=$(median "${theirs[@]}")
echo "images: 1 GiB over loopback, ours ${ours[*]} s, curl ${theirs[*]} s (medians $m_ours, $m_curl)" >&2
awk -v o="$m_ours" -v c="$m_curl" 'BEGIN { printf "FIGURE download_vs_curl %.2f x goal >= 0.9\n", c / o }'

half=$((size / 2))
serve cut --cut-at $half --log "$work/cut.log"
cut=$address
read -r _ digest < <("$download_bin" "$cut/image.img" "$work/out" sha256)
[ "$digest" = "$expected" ] || { echo "images: the resumed download's digest differs" >&2; exit 1; }
sent=$(awk '$1 == "/image.img" { s += $3 } END { print s + 0 }' "$work/cut.log")
echo "images: cut at $half of $size bytes; requests (path range sent):" >&2
sed 's/^/  /' "$work/cut.log" >&2
awk -v s="$sent" -v h="$half" -v n="$size" \
  'BEGIN { printf "FIGURE download_resume_waste %.3f x goal <= 1.02\n", (s - h) / (n - h) }'
