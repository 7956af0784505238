# Shell pieces the benchmark scripts share; sourced, not run. Expects to run from the source root.

# serve_guest WORK GUEST_DIR — serves the guest of scripts/guest-image as the "debian-13" download
# from a loopback image server. Sets `mirror` (for TOVRA_IMAGE_MIRROR) and `server_pid` (the caller
# ends it).
serve_guest() {
  local work=$1 guest=$2 served arch
  served=$work/www/images/cloud/trixie/latest
  mkdir -p "$served"
  arch=$(uname -m | sed -e 's/x86_64/amd64/' -e 's/aarch64/arm64/')
  ln -s "$guest/guest.tar.xz" "$served/debian-13-generic-$arch.tar.xz"
  mkfifo "$work/address"
  scripts/image-server "$work/www" >"$work/address" &
  server_pid=$!
  if ! read -r -t 60 mirror <"$work/address"; then
    echo "scripts/image-server gave no address within 60 s" >&2
    return 1
  fi
}

# program_figures PID NAME RSS_GOAL_MB CPU_GOAL_PERCENT — a running program's resident memory after a
# 10-second settle, then its CPU time over 60 seconds as a share of one core, as NAME_rss and NAME_cpu.
program_figures() {
  local pid=$1 name=$2 rss_goal=$3 cpu_goal=$4 rss_kb before after hz
  sleep 10
  rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  hz=$(getconf CLK_TCK)
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep 60
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  awk -v kb="$rss_kb" -v n="$name" -v g="$rss_goal" 'BEGIN { printf "FIGURE %s_rss %.1f MB goal <= %s\n", n, kb / 1024, g }'
  awk -v t=$((after - before)) -v hz="$hz" -v n="$name" -v g="$cpu_goal" \
    'BEGIN { printf "FIGURE %s_cpu %.2f %% goal <= %s\n", n, t / hz / 60 * 100, g }'
}
