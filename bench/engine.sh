#!/usr/bin/env bash
# Engine client benchmarks. Offline (tovra-bench-engine: dechunking, record decoding) and against
# the real engines of scripts/engine (tovra-bench-engine-real: the container list against curl on
# the same socket with 200 containers in the engine, 100 concurrent statistics requests against
# one; through scripts/sshd: the list over ssh:// against the Docker CLI over ssh:// and against the
# local socket, as the engine is and with 40 containers more: tovra-bench-engine-ssh). Every figure
# is a ratio measured in this run; prints FIGURE lines (see scripts/bench).
# BUILD_DIR picks the build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

# Each half of the engine benchmarks may be missing while it is being written; build what exists.
targets=$(BUILD_DIR=$build scripts/build --target help | grep -oE '^tovra-bench-engine(-real|-ssh)?\b' | sort -u || true)
[ -n "$targets" ] || { echo "engine: no benchmark targets in $build" >&2; exit 1; }
# shellcheck disable=SC2086
BUILD_DIR=$build scripts/build --target $targets >/dev/null

status=0
if [ -x "$build/bin/tovra-bench-engine" ]; then
  "$build/bin/tovra-bench-engine" || status=$?
fi
if [ -x "$build/bin/tovra-bench-engine-real" ]; then
  "$build/bin/tovra-bench-engine-real" || status=$?
else
  echo "engine: tovra-bench-engine-real was not built" >&2
  status=1
fi
if [ -x "$build/bin/tovra-bench-engine-ssh" ]; then
  "$build/bin/tovra-bench-engine-ssh" || status=$?
fi
exit $status
