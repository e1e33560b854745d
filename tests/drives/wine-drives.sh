#!/usr/bin/env bash
# Runs the drive tests under Wine in a prefix of their own (the shared one
# keeps its drives): D: is linked to a directory, E: to a directory with the
# "e::" device entry naming an NTFS image file.
set -eu
exe="$1"
shift
top="$(cd "$(dirname "$0")/../.." && pwd)"
export WL_WINEPREFIX="${WL_WINEPREFIX:-${TMPDIR:-/tmp}/wrackline-wineprefix}-drives"
"$top/scripts/wine-run" cmd /c exit >/dev/null 2>&1 || true  # creates the prefix on first use
work="$(mktemp -d "${TMPDIR:-/tmp}/wl-drives-wine.XXXXXX")"
dev="$WL_WINEPREFIX/dosdevices"
cleanup() {
  rm -f "$dev/d:" "$dev/e:" "$dev/e::"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/dir" "$work/emnt"
echo hello >"$work/dir/file.txt"
truncate -s 8M "$work/disk.img"
if command -v mkfs.ntfs >/dev/null 2>&1; then
  mkfs.ntfs -q -F -Q -L WLIMAGE "$work/disk.img" >/dev/null 2>&1 || true
fi
ln -sfn "$work/dir" "$dev/d:"
ln -sfn "$work/emnt" "$dev/e:"
ln -sfn "$work/disk.img" "$dev/e::"
# Wine's mount manager reads the dosdevices entries when it starts.
WINEPREFIX="$WL_WINEPREFIX" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
WINEPREFIX="$WL_WINEPREFIX" /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
WL_WINE_DRIVES=1 "$top/scripts/wine-run" "$exe" "$@"
