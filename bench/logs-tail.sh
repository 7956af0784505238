#!/usr/bin/env bash
# The last 100 000 lines of a real container's log, fetched and printed by `tovra logs --tail`, against
# `docker logs --tail` of the same container on the same Docker engine in the same run (both to
# /dev/null; medians of five runs each, taken in turn). Prints
#   FIGURE logs_tail_vs_docker <tovra / docker> x goal <= 1.0
# Started by bench/containers.sh; the engine comes from scripts/engine and the container is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
TOVRA_ENGINE_RUN=$(scripts/engine run-id $$)
export TOVRA_ENGINE_RUN
name=tovra-bench-logs-tail
sock=
cleanup() {
  [ -z "$sock" ] || docker -H "unix://$sock" rm -f "$name" >/dev/null 2>&1 || true
  scripts/engine release docker >/dev/null || true
}
trap cleanup EXIT
scripts/engine start docker >/dev/null
sock=$(scripts/engine socket docker)
dk() { docker -H "unix://$sock" "$@"; }
dk rm -f "$name" >/dev/null 2>&1 || true
# 120 000 lines of a web service's shape, on both streams, so the tail is cut from a longer log.
dk run -d --name "$name" tovra-busybox sh -c \
  'seq 1 120000 | sed "s|.*|10.0.0.& - GET /products/& HTTP/1.1 200 512 \"Mozilla/5.0\"|"; echo done >&2' >/dev/null
dk wait "$name" >/dev/null

ms() { # command…: milliseconds it took
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
lines=$("$build/bin/tovra" logs --engine "unix://$sock" --tail 100000 "$name" 2>&1 | wc -l)
[ "$lines" -eq 100000 ] || { echo "logs-tail: tovra printed $lines lines, not 100000" >&2; exit 1; }
ours=() theirs=()
for _ in 1 2 3 4 5; do
  ours+=("$(ms "$build/bin/tovra" logs --engine "unix://$sock" --tail 100000 "$name")")
  theirs+=("$(ms docker -H "unix://$sock" logs --tail 100000 "$name")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
o=$(median "${ours[@]}") t=$(median "${theirs[@]}")
echo "logs-tail: tovra ${ours[*]} ms, docker ${theirs[*]} ms (medians $o, $t)" >&2
awk -v o="$o" -v t="$t" 'BEGIN { printf "FIGURE logs_tail_vs_docker %.2f x goal <= 1.0\n", o / (t > 0 ? t : 1) }'
