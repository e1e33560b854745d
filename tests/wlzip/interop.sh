#!/usr/bin/env bash
# Writes the interoperability archives with the test program (under Wine
# for a Windows build) and checks them with 7-Zip and bsdtar.
#   interop.sh <test program> <password program> <gtest filter> [emulator]
set -euo pipefail
exe="$1" pwexe="$2" filter="$3" emu="${4:-}"
here="$(cd "$(dirname "$0")" && pwd)"
name="wl-interop-$$-$RANDOM"
if [ -n "$emu" ]; then
  prefix="${WL_WINEPREFIX:-${TMPDIR:-/tmp}/wrackline-wineprefix}"
  dir="$prefix/drive_c/$name"
  trap 'rm -rf "$dir"' EXIT
  # Start Wine's services apart from this script's output (see run-test.sh).
  "$emu" cmd /c exit </dev/null >/dev/null 2>&1 || true
  WL_INTEROP_DIR="C:\\$name" "$emu" "$exe" --gtest_filter="$filter"
  WL_ARCHIVE_PASSWORD="$("$emu" "$pwexe" | tr -d '\r')"
else
  dir="$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXX")"
  trap 'rm -rf "$dir"' EXIT
  WL_INTEROP_DIR="$dir" "$exe" --gtest_filter="$filter"
  WL_ARCHIVE_PASSWORD="$("$pwexe")"
fi
export WL_ARCHIVE_PASSWORD
python3 "$here/interop_check.py" "$dir"
