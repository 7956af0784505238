#!/usr/bin/env bash
# Console benchmarks: a guest-side flood relayed to 8 console clients against socat relaying the
# same stream to one client, one of the 8 clients stalled, and the server's memory growth.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${CONSOLE_BENCH_RUNS:-5}
size_mib=${CONSOLE_BENCH_MIB:-256}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target tovra-bench-console >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-console-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Console-like text: printable lines, not zeros.
python3 -c '
import sys
line = b"".join(bytes([48 + (i * 7) % 75]) for i in range(79)) + b"\n"
block = line * 820  # about 64 KiB
size = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    while size > 0:
        f.write(block[:size]); size -= min(size, len(block))
' "$work/flood" "$size_mib"
"$build/bin/tovra-bench-console" "$work/flood" "$runs"
