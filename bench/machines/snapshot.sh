#!/usr/bin/env bash
# bench/machines/snapshot.sh TOOL: the two snapshot figures of tovra-bench-snapshot (see snapshot.cpp).
# The reflink one needs root (a loop mount in a mount namespace of its own) and mkfs.xfs; without
# them it says so and gives no figure.
set -euo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tovra-snapshot-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$tool" copy "$work/host"
rm -rf "$work/host"

if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.xfs >/dev/null; then
  echo "snapshot: no reflink figure (needs root and mkfs.xfs from xfsprogs)" >&2
  exit 0
fi
truncate -s 4G "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img"
mkdir "$work/mnt"
unshare -m sh -c 'mount --make-rprivate / && mount -o loop "$1" "$2" && "$3" reflink "$2/bench"' \
  snapshot "$work/xfs.img" "$work/mnt" "$tool"
