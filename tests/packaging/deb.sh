#!/usr/bin/env bash
# Builds the Debian package from the build folder's programs, checks it with lintian, installs it
# with apt-get, runs both installed programs and purges it again: nothing of the package may stay.
#   deb.sh BUILD_DIR VERSION
set -euo pipefail
build=$(realpath "$1")
version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "SKIP: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${db:Status-Status}' tovra 2>/dev/null | grep -qv '^not-installed$'; then
  # Someone's own installation: this test would replace and then purge it.
  echo "SKIP: a tovra package is already on this machine ($(dpkg-query -W -f='${Version} ${db:Status-Status}' tovra))"
  exit 77
fi

tmp=$(mktemp -d)
chmod 755 "$tmp" # apt reads the package as its unprivileged _apt user
installed=0
cleanup() {
  if [ $installed -eq 1 ]; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 tovra >/dev/null 2>&1 || dpkg --purge tovra >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP # a stopped test purges too

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb=$tmp/out/tovra_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$tmp/out"; fail "no tovra_${version}_${arch}.deb"; }

# Libraries come from the binaries; the tools the programs start and the opened libcrypto are named by hand.
depends=$(dpkg-deb -f "$deb" Depends)
case $arch in
  amd64) vm=(qemu-system-x86 ovmf) ;;
  arm64) vm=(qemu-system-arm qemu-efi-aarch64) ;;
  *) vm=(qemu-system) ;;
esac
for p in libqt6core6 libqt6widgets6 libc6 "${vm[@]}" qemu-utils xorriso openssh-client tar xz-utils libssl3; do
  [[ ", $depends," =~ ,\ $p[\ ,] ]] || fail "Depends lacks $p: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = kitty ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

# Errors fail the test; warnings are shown in its output.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

installed=1
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log"; fail "apt-get install"; }

dpkg -L tovra >"$tmp/files"
expected=(/usr/bin/TovraContainers /usr/bin/TovraMachines /usr/bin/tovra /usr/libexec/tovra/tovra-vm-create
          /usr/share/man/man1/tovra.1.gz
          /usr/share/bash-completion/completions/tovra
          /usr/share/tovra/Themes/catppuccin-mocha-blue-contrast.theme /usr/share/doc/tovra/copyright
          /usr/share/man/man1/TovraContainers.1.gz /usr/share/man/man1/TovraMachines.1.gz)
for id in dev.tovra.Containers dev.tovra.Machines; do
  expected+=(/usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml)
  for n in 48 64 128 256 512; do expected+=(/usr/share/icons/hicolor/${n}x${n}/apps/$id.png); done
done
for f in "${expected[@]}"; do
  grep -qx "$f" "$tmp/files" || fail "dpkg -L tovra does not list $f"
  [ -f "$f" ] || fail "$f is listed but not on disk"
done

for app in Containers Machines; do
  (cd "$tmp" && "/usr/bin/Tovra$app" --render-icon "$tmp/$app.png") || fail "installed Tovra$app --render-icon failed"
  kind=$(file -b "$tmp/$app.png")
  [[ $kind == "PNG image data, 1024 x 1024,"* ]] || fail "installed Tovra$app --render-icon wrote $kind"
done

said=$(cd "$tmp" && TOVRA_VMS_DIR="$tmp/vms" /usr/bin/tovra vm create x --image nosuch 2>&1 || true)
[ "$said" = "tovra: no image nosuch in the catalogue (tovra vm images lists them)" ] ||
  fail "the packaged tovra vm create did not reach its helper: $said"

apt-get purge -y -qq -o DPkg::Lock::Timeout=300 tovra >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get purge"; }
installed=0
status=$(dpkg-query -W -f='${db:Status-Status}' tovra 2>/dev/null || echo not-installed)
[ "$status" = not-installed ] || fail "after purge dpkg says tovra is $status"
while read -r f; do
  # Shared folders (/usr/share/icons/…) stay; every file and folder of our own goes.
  [ -d "$f" ] && [[ $f != /usr/share/tovra* && $f != /usr/share/doc/tovra* && $f != /usr/libexec/tovra* ]] && continue
  if [ -e "$f" ]; then fail "$f is left after purge"; fi
done <"$tmp/files"
echo "package $(basename "$deb"): lintian without errors, installed, both programs ran, purged without a trace"
