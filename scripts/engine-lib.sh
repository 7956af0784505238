# shellcheck shell=bash disable=SC2034
# Shared by scripts/engine and scripts/registry (sourced, not run).
#
# Every engine and the registry keep their state under one root outside the repository, kept
# between runs so that images stay cached; a fresh machine builds everything from nothing.

TOVRA_ENGINES_DIR=${TOVRA_ENGINES_DIR:-/var/tmp/tovra-engines}
TOVRA_REGISTRY_ADDR=${TOVRA_REGISTRY_ADDR:-127.0.0.1:5000}
# The image every test and benchmark runs; made locally, never pulled from the internet.
TOVRA_BUSYBOX_IMAGE=tovra-busybox
TOVRA_BUSYBOX_TAG=latest

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# The root lives in a world-writable folder and holds root-owned engine sockets: use it only
# when it is a real folder of ours that nobody else can write, or another user could plant
# sockets or configuration the engines would trust.
engines_root() {
  local root=$TOVRA_ENGINES_DIR
  if [ ! -e "$root" ] && [ ! -L "$root" ]; then
    mkdir -p -m 0700 "$root" 2>/dev/null || mkdir -m 0700 "$root" 2>/dev/null || [ -d "$root" ] ||
      die "cannot create $root"
  fi
  [ -L "$root" ] && die "$root is a symbolic link; refusing to use it"
  [ -d "$root" ] || die "$root is not a folder"
  [ "$(stat -c %u "$root")" = "$(id -u)" ] || die "$root belongs to another user; refusing to use it"
  chmod 0700 "$root"
}

# Takes an exclusive lock on NAME for the rest of the calling shell (fd 9). Children that must
# outlive the script are started with 9>&- so they never keep the lock.
take_lock() {
  exec 9>"$TOVRA_ENGINES_DIR/$1.lock"
  flock -w "${TOVRA_LOCK_TIMEOUT:-600}" 9 || die "timed out waiting for the $1 lock"
}

boot_id() { cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown; }

# Whether PID still runs. A killed daemon stays a zombie until whoever adopted it reaps it,
# which may take a while; a zombie serves nothing, so it counts as gone.
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# A pid file may outlive its process (a reboot, a SIGKILL); trust it only when that pid still
# runs a program whose command line names the expected text (our socket or config path).
pid_running() { # pidfile marker
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$2"
}

# Installs the Debian packages given when any is missing. apt serialises itself; the wait option
# lets several test processes ask at once without failing on the dpkg lock.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || {
    echo "${0##*/}: missing packages ${missing[*]}; run scripts/setup first" >&2
    return 1
  }
  echo "${0##*/}: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2016
  without_services bash -c '
    wait=(-o DPkg::Lock::Timeout=600)
    apt-get "${wait[@]}" install -y -qq --no-install-recommends "$@" >/dev/null 2>&1 || {
      apt-get "${wait[@]}" update -qq >/dev/null 2>&1
      apt-get "${wait[@]}" install -y -qq --no-install-recommends "$@" >/dev/null
    }' bash "${missing[@]}"
}

# Runs a command (an apt-get install) with the system's services kept from starting: installing an
# engine must not start the system's own copy of it. The policy file is added only when there is
# none, and removed again by whoever added it; the lock keeps another install from running while
# it is briefly gone. (scripts/setup does the same.)
without_services() {
  local policy=/usr/sbin/policy-rc.d mark='# tovra: no services while installing' added='' status=0
  mkdir -p /run/lock
  exec 8>/run/lock/tovra-apt.lock
  flock -w 1800 8 || die "timed out waiting for another package installation"
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n%s\nexit 101\n' "$mark" >"$policy"
    chmod +x "$policy"
    added=1
  fi
  "$@" || status=$?
  [ -z "$added" ] || ! grep -qxF "$mark" "$policy" 2>/dev/null || rm -f "$policy"
  exec 8>&-
  return $status
}

# --- runs that share an engine ---
# A run (scripts/test, scripts/screenshots, a benchmark) names itself in TOVRA_ENGINE_RUN (see
# `scripts/engine run-id`). Starting an engine or the registry records the run as one of its users,
# and launching one records which run did; `release` at the run's end stops it only when a run
# launched it and no other run still alive uses it. Starts without a run name (a developer's own
# ctest, scripts/run) are nobody's to stop.

# "PID:START" of a process: its start time (clock ticks since boot) tells it from a later process
# that got the same number.
run_id_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # Field 22, counted after the command name, which may hold spaces and parentheses.
  echo "$1:$(echo "${stat##*) }" | cut -d' ' -f20)"
}

run_alive() { [ "$(run_id_of "${1%%:*}")" = "$1" ]; }

# Under the service's lock: this run uses the service in state folder DIR.
note_user() { # dir
  [ -n "${TOVRA_ENGINE_RUN:-}" ] || return 0
  mkdir -p "$1/runs"
  : >"$1/runs/$TOVRA_ENGINE_RUN"
}

# Under the service's lock, right after launching it: who launched it.
note_launch() { # dir
  if [ -n "${TOVRA_ENGINE_RUN:-}" ]; then
    echo "$TOVRA_ENGINE_RUN" >"$1/launched-by"
  else
    rm -f "$1/launched-by"
  fi
}

# Under the service's lock: forgets this run (and runs that are gone); succeeds when the service
# should now stop, because a run launched it and no live run uses it any more.
leave() { # dir
  [ -n "${TOVRA_ENGINE_RUN:-}" ] || return 1
  rm -f "$1/runs/$TOVRA_ENGINE_RUN"
  local f live=0
  for f in "$1"/runs/*; do
    [ -e "$f" ] || continue
    if run_alive "${f##*/}"; then live=1; else rm -f "$f"; fi
  done
  [ $live -eq 0 ] && [ -s "$1/launched-by" ]
}

# Waits until CHECK (a command) succeeds, PID stays alive, or SECONDS pass. Returns 0 when the
# check passed, 2 when the process died, 1 on timeout.
wait_until() { # seconds pid check...
  local seconds=$1 pid=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while :; do
    "$@" && return 0
    [ -n "$pid" ] && ! alive "$pid" && return 2
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# Waits up to SECONDS for PID to end; fails when it still runs.
wait_gone() { # pid seconds
  local deadline=$((SECONDS + $2))
  while alive "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Ends the process in PIDFILE: TERM, then KILL after SECONDS. Fails when even KILL does not end it
# within 30 s (a process stuck in the kernel), leaving the pid file for the next attempt.
stop_pid() { # pidfile marker seconds
  pid_running "$1" "$2" || { rm -f "$1"; return 0; }
  local pid
  pid=$(cat "$1")
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" "$3" && { rm -f "$1"; return 0; }
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 30 || { echo "${0##*/}: process $pid did not end after SIGKILL" >&2; return 1; }
  rm -f "$1"
}

# A rootfs tar of Debian's static busybox: one binary, its applets as links, a root account.
# Built reproducibly (fixed times, owners and order) so every engine gets the same image id.
busybox_rootfs() {
  local out=$TOVRA_ENGINES_DIR/busybox-rootfs.tar
  [ -s "$out" ] && { echo "$out"; return 0; }
  ensure_packages busybox-static || return 1
  local bin
  bin=$(dpkg -L busybox-static | grep -E '/bin/busybox$' | head -1)
  [ -x "$bin" ] || die "busybox-static is installed but its binary is missing"
  local work
  work=$(mktemp -d "$TOVRA_ENGINES_DIR/rootfs.XXXXXX")
  (
    set -e
    cd "$work"
    mkdir -p rootfs/bin rootfs/etc rootfs/tmp rootfs/root rootfs/proc rootfs/sys rootfs/dev
    chmod 1777 rootfs/tmp
    cp "$bin" rootfs/bin/busybox
    for applet in $("$bin" --list); do
      [ "$applet" = busybox ] || ln -s busybox "rootfs/bin/$applet"
    done
    echo 'root:x:0:0:root:/root:/bin/sh' >rootfs/etc/passwd
    echo 'root:x:0:' >rootfs/etc/group
    tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C rootfs -cf rootfs.tar .
    mv rootfs.tar "$out"
  ) || { rm -rf "$work"; die "building the busybox rootfs failed"; }
  rm -rf "$work"
  echo "$out"
}
