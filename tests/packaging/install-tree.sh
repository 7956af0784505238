#!/usr/bin/env bash
# Installs the build folder into a temporary DESTDIR and checks what a desktop finds there: valid
# desktop entries and AppStream data, icons of their stated sizes, and programs that run from the
# installed paths, find the shipped themes there and name their windows as their entries expect.
#   install-tree.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$tmp/dest" cmake --install "$build" --prefix /usr >"$tmp/install.log" ||
  { cat "$tmp/install.log"; fail "cmake --install"; }
usr=$tmp/dest/usr

[ -f "$usr/share/tovra/Themes/catppuccin-mocha-blue-contrast.theme" ] || fail "the default theme is not installed"
for app in Containers Machines; do
  id=dev.tovra.$app
  [ -x "$usr/bin/Tovra$app" ] || fail "bin/Tovra$app missing"
  desktop-file-validate "$usr/share/applications/$id.desktop" || fail "$id.desktop does not validate"
  appstreamcli validate --no-net "$usr/share/metainfo/$id.metainfo.xml" ||
    fail "$id.metainfo.xml does not validate"
  for n in 48 64 128 256 512; do
    icon=$usr/share/icons/hicolor/${n}x${n}/apps/$id.png
    [ -f "$icon" ] || fail "$icon missing"
    kind=$(file -b "$icon")
    [[ $kind == "PNG image data, $n x $n, 8-bit/color RGBA"* ]] || fail "$icon: $kind"
  done
  # From a folder without Resources/, so nothing of the checkout can stand in for the install.
  (cd "$tmp" && "$usr/bin/Tovra$app" --render-icon "$tmp/$app.png") || fail "Tovra$app --render-icon failed"
  kind=$(file -b "$tmp/$app.png")
  [[ $kind == "PNG image data, 1024 x 1024,"* ]] || fail "Tovra$app --render-icon wrote $kind"
done

# The command line: the program from its installed path, its page readable by man, its completion
# loadable by bash and offering the commands.
[ -x "$usr/bin/tovra" ] || fail "bin/tovra missing"
(cd "$tmp" && "$usr/bin/tovra" --version) | grep -qx "tovra [0-9.]*" || fail "installed tovra --version"
# `vm create` is handed to the installed helper, which answers for an image the catalogue lacks.
[ -x "$usr/libexec/tovra/tovra-vm-create" ] || fail "libexec/tovra/tovra-vm-create missing"
said=$(cd "$tmp" && TOVRA_VMS_DIR="$tmp/vms" "$usr/bin/tovra" vm create x --image nosuch 2>&1 || true)
[ "$said" = "tovra: no image nosuch in the catalogue (tovra vm images lists them)" ] ||
  fail "installed tovra vm create did not reach its helper: $said"
page=$usr/share/man/man1/tovra.1.gz
[ -f "$page" ] || fail "$page missing"
MANWIDTH=100 man -l "$page" 2>"$tmp/man.err" | grep -q "tovra vm ssh" || { cat "$tmp/man.err"; fail "man tovra shows no vm ssh"; }
[ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; fail "man tovra warns"; }
completion=$usr/share/bash-completion/completions/tovra
[ -f "$completion" ] || fail "$completion missing"
words=$(bash -c 'source "$1"; COMP_WORDS=(tovra vm ss); COMP_CWORD=2; _tovra; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$words" = "ssh-config ssh" ] || fail "completion of 'tovra vm ss' gave: $words"

# The windows need a display of their own. -noreset: an X server resets when its last client leaves,
# and a program connecting during that reset is refused (17 in 300 tries here), which is exactly when
# the second window starts after the first one's connection closed.
xvfb-run -a -s "-noreset -screen 0 1280x800x24" bash "$here/installed-windows.sh" "$usr" "$tmp/windows"
echo "installed tree: entries, metainfo, icons, --render-icon and both windows as expected"
