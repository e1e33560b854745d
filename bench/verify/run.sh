#!/usr/bin/env bash
# wrackline-verify on the archive of a scaled-up sample host against what
# an analyst can do with the usual tools: `7z t` (decrypt, inflate, CRC)
# and `7z x -so` piped through md5sum, sha1sum and sha256sum (every entry's
# plain bytes digested three times), plus sha256sum of the archive itself.
#
#   bench/verify/run.sh [build-dir] [small-files] [large-files]
#
# Prints each side's wall and CPU time and wrackline-verify's peak memory.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/native}"
small="${2:-20000}"
large="${3:-4}"
work="$(mktemp -d "${TMPDIR:-/tmp}/wl-bench-verify.XXXXXX")"
trap 'rm -rf "$work"' EXIT
password="$("$build/wrackline-password")"

echo "== making the scaled sample host ($small small files, $large event logs of 64 MiB) and collecting it"
python3 "$top/scripts/make-sample-host" "$work/host" --bench --small-files "$small" --large-files "$large" >/dev/null
WRACKLINE_SIM_ROOT="$work/host" "$build/wrackline" -o "$work/out" >/dev/null
zip="$(ls "$work"/out/*.zip)"
log="$(ls "$work"/out/*.log)"
echo "archive: $(stat -c %s "$zip") bytes, $(7z l -p"$password" "$zip" | tail -n 1)"
sync

run() {  # label command...
  local label="$1"; shift
  /usr/bin/time -f "$label: %e s wall, %U s user + %S s system, peak %M KiB" "$@" >/dev/null 2>"$work/time" || true
  tail -n 1 "$work/time"
}
run "wrackline-verify --log" "$build/wrackline-verify" "$zip" --log "$log"
"$build/wrackline-verify" "$zip" --log "$log" | grep '^Result:' || true
run "7z t" 7z t -p"$password" "$zip"
run "7z x -so | md5sum, sha1sum, sha256sum; sha256sum archive" bash -c \
  "7z x -so -p'$password' '$zip' 2>/dev/null | tee >(md5sum >/dev/null) >(sha1sum >/dev/null) | sha256sum >/dev/null; sha256sum '$zip' >/dev/null"
