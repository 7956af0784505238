#!/usr/bin/env bash
# The tovra command's benchmarks. Prints FIGURE lines (see scripts/bench).
#  - cli_ps_vs_docker: `tovra ps -a` against `docker ps -a` on the same engine (Docker, else Podman)
#    with 100 containers of ours, the median of 20 whole-process runs each, as a ratio;
#  - cli_inspect_vs_docker: `tovra inspect NAME` against `docker inspect NAME` on that engine, one of
#    those containers (running), measured the same way;
#  - cli_vm_list_200_ms: `tovra vm list` over 200 machine records, whole process, median of 20 runs.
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

# Median wall times in milliseconds of the given commands (run without a shell, so none pays for
# one), one per line. The median: this machine is shared, and a burst of load skews a mean.
median_ms() {
  hyperfine -N --style none --warmup 3 --runs 20 --export-json "$scratch/t.json" "$@" >/dev/null
  python3 -c 'import json,sys; [print("%.2f" % (r["median"] * 1000)) for r in json.load(open(sys.argv[1]))["results"]]' "$scratch/t.json"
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
# For the reader: curl's one request on the same socket is the floor of any one-request process, and
# `tovra --version` is what starting the program costs on this machine at this moment.
mapfile -t times < <(median_ms "$build/bin/tovra ps -a --engine unix://$sock" "docker -H unix://$sock ps -a" \
  "curl -s --unix-socket $sock http://engine/containers/json?all=1" "$build/bin/tovra --version")
tovra_ms=${times[0]} docker_ms=${times[1]}
echo "cli: tovra ps -a ${tovra_ms} ms, docker ps -a ${docker_ms} ms, curl ${times[2]} ms, tovra --version ${times[3]} ms (medians of 20)" >&2
awk -v t="$tovra_ms" -v d="$docker_ms" 'BEGIN { printf "FIGURE cli_ps_vs_docker %.2f x goal <= 0.5\n", t / d }'

# --- tovra inspect against docker inspect, same engine, a running container of those ---
name=tovra-bench-cli-$$-1
mapfile -t times < <(median_ms "$build/bin/tovra inspect $name --engine unix://$sock" "docker -H unix://$sock inspect $name" \
  "curl -s --unix-socket $sock http://engine/containers/$name/json")
tovra_ms=${times[0]} docker_ms=${times[1]}
echo "cli: tovra inspect ${tovra_ms} ms, docker inspect ${docker_ms} ms, curl ${times[2]} ms (medians of 20)" >&2
awk -v t="$tovra_ms" -v d="$docker_ms" 'BEGIN { printf "FIGURE cli_inspect_vs_docker %.2f x goal <= 0.5\n", t / d }'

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
mapfile -t times < <(median_ms "$build/bin/tovra vm list" "$build/bin/tovra --version")
list_ms=${times[0]}
echo "cli: tovra vm list ${list_ms} ms over 200 records, tovra --version ${times[1]} ms (medians of 20)" >&2
awk -v t="$list_ms" 'BEGIN { printf "FIGURE cli_vm_list_200_ms %.1f ms goal <= 20\n", t }'
