#!/usr/bin/env bash
# The tovra command's benchmarks. Prints FIGURE lines (see scripts/bench).
#  - cli_ps_vs_docker: `tovra ps -a` against `docker ps -a` on the same engine (Docker, else Podman)
#    with 100 containers of ours, the median of 15 whole-process runs each, as a ratio;
#  - cli_vm_list_200_ms: `tovra vm list` over 200 machine records, whole process, median of 15 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
BUILD_DIR=$build scripts/build --target tovra >/dev/null

scratch=$(mktemp -d)
label=tovra-bench-cli-$$
cleanup() {
  if [ -n "${sock:-}" ]; then
    ids=$(docker -H "unix://$sock" ps -aq --filter "label=$label" 2>/dev/null || true)
    [ -z "$ids" ] || docker -H "unix://$sock" rm -f $ids >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
  return 0
}
trap cleanup EXIT

# median_ms RUNS COMMAND… — the median wall time of RUNS runs of COMMAND, in milliseconds.
median_ms() {
  local runs=$1 i start end
  shift
  for i in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] / 1000 }'
}

# --- tovra ps against docker ps, same engine, 100 containers (20 running) ---
engine=docker
if ! scripts/engine start docker >/dev/null 2>&1; then
  engine=podman
  scripts/engine start podman >/dev/null
fi
sock=$(scripts/engine socket $engine)
for i in $(seq 1 100); do
  if [ "$i" -le 20 ]; then
    docker -H "unix://$sock" run -d --label "$label" --name "tovra-bench-cli-$$-$i" tovra-busybox sleep 3600 >/dev/null
  else
    docker -H "unix://$sock" create --label "$label" --name "tovra-bench-cli-$$-$i" tovra-busybox sleep 3600 >/dev/null
  fi
done
total=$(docker -H "unix://$sock" ps -aq | wc -l)
echo "cli: $engine with 100 containers of ours (20 running), $total in the engine" >&2
# Both warm first: the page cache holds each program before anything is timed.
"$build/bin/tovra" ps -a --engine "unix://$sock" >/dev/null
docker -H "unix://$sock" ps -a >/dev/null
tovra_ms=$(median_ms 15 "$build/bin/tovra" ps -a --engine "unix://$sock")
docker_ms=$(median_ms 15 docker -H "unix://$sock" ps -a)
echo "cli: tovra ps -a ${tovra_ms} ms, docker ps -a ${docker_ms} ms (medians of 15)" >&2
awk -v t="$tovra_ms" -v d="$docker_ms" 'BEGIN { printf "FIGURE cli_ps_vs_docker %.2f x goal <= 0.5\n", t / d }'

# --- tovra vm list over 200 records ---
vms=$scratch/vms
for i in $(seq 1 200); do
  mkdir -p "$vms/vm-$i"
  printf '{\n    "cpus": 2,\n    "created": "2026-01-31T09:15:00Z",\n    "diskGB": 20,\n    "id": "vm-%d",\n    "image": "debian-13",\n    "macAddress": "52:54:00:00:%02x:%02x",\n    "memoryMB": 2048,\n    "name": "Machine %d",\n    "user": "dev"\n}\n' \
    "$i" $((i / 256)) $((i % 256)) "$i" >"$vms/vm-$i/config.json"
done
export TOVRA_VMS_DIR=$vms XDG_RUNTIME_DIR=$scratch
listed=$("$build/bin/tovra" vm list -q | wc -l)
[ "$listed" -eq 200 ] || { echo "cli: vm list showed $listed machines, not 200" >&2; exit 1; }
list_ms=$(median_ms 15 "$build/bin/tovra" vm list)
awk -v t="$list_ms" 'BEGIN { printf "FIGURE cli_vm_list_200_ms %.1f ms goal <= 20\n", t }'
