#!/usr/bin/env bash
# Runs inside a virtual display (install-tree.sh starts it): starts each installed program with a
# settings file naming a shipped light theme and waits until its window is painted in that theme's
# background, which only happens when the program found <prefix>/share/tovra/Themes. Also reads the
# window's WM_CLASS (the desktop entry's StartupWMClass must match it) and its icon.
#   installed-windows.sh PREFIX WORK_DIR
set -euo pipefail
usr=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
pid=
stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true # its status after SIGTERM is not what this test checks
  fi
  pid=
}
trap stop EXIT

latte_mantle='#E6E9EF'

check() {
  local app=$1 title=$2
  local id=dev.tovra.$app dir=$work/$app
  mkdir -p "$dir/settings" "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  echo '{ "theme": "catppuccin-latte", "windowOpacity": 1.0 }' >"$dir/settings/settings.json"
  # The containers program lets a running copy (another test's, a user's) take over its start;
  # a network namespace of its own gives it its own abstract socket names.
  local isolate=()
  if [ "$app" = Containers ]; then
    if unshare --net true 2>/dev/null; then isolate=(unshare --net)
    elif unshare --user --map-root-user --net true 2>/dev/null; then isolate=(unshare --user --map-root-user --net)
    fi
  fi
  (cd "$dir" && exec env HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
      XDG_STATE_HOME="$dir/home/.local/state" XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/run" \
      TOVRA_CONFIG_DIR="$dir/settings" DOCKER_HOST="unix://$dir/no-engine.sock" \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" QT_QPA_PLATFORM=xcb \
      "${isolate[@]}" "$usr/bin/Tovra$app" >"$dir/out.log" 2>&1) &
  pid=$!

  local win= geometry= colour= deadline=$((SECONDS + 60))
  while :; do
    kill -0 "$pid" 2>/dev/null || { cat "$dir/out.log" >&2; fail "Tovra$app ended before its window showed"; }
    if [ -z "$win" ]; then
      win=$(xwininfo -root -tree | awk -v t="\"$title\":" '$2 == t { print $1; exit }')
    fi
    if [ -n "$win" ] && [[ $(xwininfo -id "$win") == *'Map State: IsViewable'* ]]; then
      geometry=$(xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
                                            /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}')
      /usr/bin/import -window root -crop "$geometry" "$dir/shot.png"
      # The background covers most of the window, whatever its controls show.
      colour=$(/usr/bin/convert "$dir/shot.png" -format %c histogram:info:- | sort -rn | head -1 | grep -o '#[0-9A-F]\{6\}' || true)
      [ "$colour" = "$latte_mantle" ] && break
    fi
    [ $SECONDS -lt $deadline ] || fail "Tovra$app: window ${win:-not found}, most common colour ${colour:-none}, not the shipped theme's $latte_mantle"
    sleep 0.2
  done

  local class wmclass
  class=$(sed -n 's/^StartupWMClass=//p' "$usr/share/applications/$id.desktop")
  wmclass=$(xprop -id "$win" WM_CLASS)
  [[ $wmclass == *", \"$class\"" ]] || fail "$id.desktop says StartupWMClass=$class, the window has $wmclass"
  xprop -id "$win" _NET_WM_ICON >"$dir/icon.txt"
  grep -q 'Icon (64 x 64)' "$dir/icon.txt" || fail "Tovra$app's window has no icon: $(head -c 200 "$dir/icon.txt")"
  stop
  echo "Tovra$app: window in the shipped theme, $wmclass, icon set"
}

check Containers Containers
check Machines Machines
