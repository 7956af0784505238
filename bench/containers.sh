#!/usr/bin/env bash
# Containers window benchmarks. Prints FIGURE lines (see scripts/bench).
#  - tovra-bench-containers: the window's rebuild of 1000 and 10 000 containers, the in-place status
#    update of 1000, and the worst frame of scrolling 10 000 rows end to end, through the window's own
#    view and row list under the offscreen platform;
#  - tovra-bench-containers-fill: from a container's start on real Docker to its filled CPU and memory
#    cells, the window's one-shot samples against the engine's own two-sample answer;
#  - the program's resident memory with 10 000 containers listed, against bench/fake-engine.py: at
#    15 seconds and the most it held until then;
#  - the program's resident memory and CPU against a real engine with 100 containers;
#  - tovra-bench-containers-filter: one keystroke in the shown filter field over 10 000 containers from
#    bench/fake-engine.py, filtered, laid out and painted (95th percentile);
#  - tovra-bench-containers-project: a 20-container compose project stopped from its header against
#    the engine's CLI stopping the same 20, on real Docker and Podman;
#  - tovra-bench-containers-details: a click on a container's name to its filled details pane, against
#    curl asking the engine the same two requests, on real Docker and Podman;
#  - tovra-bench-containers-volumes: a click on the Volumes tab to its rows with 500 volumes, against
#    curl of /volumes on the same socket, however long the disk usage takes, on real Docker and Podman;
#  - tovra-bench-containers-logs-search: one keystroke in the log window's search field over 200 000
#    retained lines, searched, highlighted and painted (95th percentile), against the 30 ms goal;
#  - tovra-bench-containers-history: the resident memory of the CPU and memory history's rings for
#    1 000 running containers after 15 minutes of samples, against the 8 MB goal;
#  - bench/logs-tail.sh: the last 100 000 lines of a real container printed by `tovra logs --tail`
#    against `docker logs --tail` on the same Docker engine;
#  - bench/logs-follow.sh: the log window following a container that prints as fast as it can for
#    60 s on Docker: the window's event-loop latency (99th percentile) and its memory above its own.
# Arguments name figures' programs to run alone: filter, project, details, volumes, logs, history, tail,
# follow (all when none is named).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${BUILD_DIR:-build}

selected="$*"
wanted() { [ -z "$selected" ] || [[ " $selected " == *" $1 "* ]]; }
for name in $selected; do
  case $name in filter | project | details | volumes | logs | history | tail | follow) ;; *) echo "containers: no figure program $name (filter, project, details, volumes, logs, history, tail, follow)" >&2; exit 2 ;; esac
done

BUILD_DIR=$build scripts/build --target tovra-bench-containers tovra-bench-containers-fill \
  tovra-bench-containers-filter tovra-bench-containers-project tovra-bench-containers-details \
  tovra-bench-containers-volumes tovra-bench-containers-logs-search \
  tovra-bench-containers-history tovra-bench-containers-logs-follow >/dev/null

# One filter keystroke over 10 000 containers, and a project stopped from its header against the CLI.
wanted filter && QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-filter"
wanted project && QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-project"
wanted details && QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-details"
wanted volumes && QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-volumes"
wanted logs && QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-logs-search"
wanted history && "$build/bin/tovra-bench-containers-history"
if wanted tail; then
  BUILD_DIR=$build scripts/build --target tovra >/dev/null
  BUILD_DIR=$build bench/logs-tail.sh
fi
wanted follow && BUILD_DIR=$build bench/logs-follow.sh
[ -z "$selected" ] || exit 0


QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers"
# From a container's start to its filled figure cells, the window as it runs vs stream=false (Docker).
QT_QPA_PLATFORM=offscreen "$build/bin/tovra-bench-containers-fill"

cmake --build "$build" --target TovraContainers >/dev/null
scratch=$(mktemp -d)
app_pid= engine_pid=
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "${engine_pid:-}" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  if [ -n "${sock:-}" ]; then
    ids=$(docker -H "unix://$sock" ps -aq --filter "label=$label" 2>/dev/null || true)
    [ -z "$ids" ] || docker -H "unix://$sock" rm -f $ids >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
  return 0
}
trap cleanup EXIT

# --- the program with 10 000 containers listed (1% running, the rest paused, so every one is shown) ---
coproc fake { exec python3 bench/fake-engine.py "$scratch/fake.sock" 10000; }
engine_pid=$fake_PID
read -r -u "${fake[0]}" ready
DOCKER_HOST=unix://$scratch/fake.sock QT_QPA_PLATFORM=offscreen TOVRA_CONFIG_DIR=$scratch XDG_STATE_HOME=$scratch \
  "$build/bin/TovraContainers" >/dev/null 2>&1 &
app_pid=$!
sleep 15
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")
# The most it has held so far: the first listing, and every 3-second refresh's answer on top of the list.
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status")
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
kill "$engine_pid"; wait "$engine_pid" 2>/dev/null || true
app_pid= engine_pid=
awk -v kb="$rss_kb" 'BEGIN { printf "FIGURE containers_rss_10000 %.1f MB goal <= 60\n", kb / 1024 }'
awk -v kb="$peak_kb" 'BEGIN { printf "FIGURE containers_rss_peak_10000 %.1f MB goal <= 60\n", kb / 1024 }'

# --- running program: resident memory and CPU of TovraContainers against a real engine ---
# 100 containers of our own (20 running, 80 created) on Podman; the program runs with its window shown
# (offscreen platform), so its 3-second refresh and statistics polls run as for a user. RSS after a
# 10-second settle, then CPU time over 60 seconds as a share of one core.
scripts/engine start podman >/dev/null
sock=$(scripts/engine socket podman)
label=tovra-bench-app=$$
docker_() { docker -H "unix://$sock" "$@" >/dev/null; }
for i in $(seq 1 100); do
  if [ "$i" -le 20 ]; then
    docker_ run -d --label "$label" --name "tovra-bench-app-$$-$i" tovra-busybox sleep 3600
  else
    docker_ create --label "$label" --name "tovra-bench-app-$$-$i" tovra-busybox sleep 3600
  fi
done
total=$(docker -H "unix://$sock" ps -aq | wc -l)
echo "containers: 100 of ours (20 running), $total in the engine" >&2
DOCKER_HOST=unix://$sock QT_QPA_PLATFORM=offscreen TOVRA_CONFIG_DIR=$scratch XDG_STATE_HOME=$scratch \
  "$build/bin/TovraContainers" >/dev/null 2>&1 &
app_pid=$!
program_figures "$app_pid" containers_app 40 0.5
