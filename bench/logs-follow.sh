#!/usr/bin/env bash
# The log window following a real container that prints as fast as it can for 60 seconds, on Docker:
# the window's event-loop latency and its memory above its own (see
# bench/containers/window/LogFollowBench.cpp). Started by bench/containers.sh; the container is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
seconds=${LOGS_FOLLOW_SECONDS:-60}
TOVRA_ENGINE_RUN=$(scripts/engine run-id $$)
export TOVRA_ENGINE_RUN
name=tovra-bench-logs-follow
sock=
cleanup() {
  [ -z "$sock" ] || docker -H "unix://$sock" rm -f "$name" >/dev/null 2>&1 || true
  scripts/engine release docker >/dev/null || true
}
trap cleanup EXIT
scripts/engine start docker >/dev/null
sock=$(scripts/engine socket docker)
docker -H "unix://$sock" rm -f "$name" >/dev/null 2>&1 || true
# Quiet while the window opens and its own memory is taken, then flooding; the engine's log file is
# rotated so the flood does not fill the disk.
docker -H "unix://$sock" run -d --name "$name" --log-opt max-size=50m --log-opt max-file=2 tovra-busybox sh -c \
  "echo ready; sleep 3; timeout $((seconds + 5)) yes '10.0.0.7 - GET /products/42 HTTP/1.1 200 512 \"Mozilla/5.0\"'; sleep 600" \
  >/dev/null
QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-logs-follow" "$sock" "$name" "$((seconds + 1))"
