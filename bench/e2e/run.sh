#!/usr/bin/env bash
# The default collection of a scaled-up sample host against the peer
# combination that gives a responder the same: 7-Zip (zip, deflate level 5,
# AES-256) plus sha256sum, sha1sum and md5sum over the same files.
#
#   bench/e2e/run.sh [build-dir] [small-files] [large-files]
#
# Prints both times, their ratio and wrackline's peak memory. The peer gets
# exactly the files that wrackline copied (read back from the records).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build/native}"
small="${2:-20000}"
large="${3:-4}"
work="$(mktemp -d "${TMPDIR:-/tmp}/wl-bench-e2e.XXXXXX")"
trap 'rm -rf "$work"' EXIT
password="$("$build/wrackline-password")"

echo "== making the scaled sample host ($small small files, $large event logs of 64 MiB)"
python3 "$top/scripts/make-sample-host" "$work/host" --bench --small-files "$small" --large-files "$large" >/dev/null
sync

echo "== wrackline"
t0=$(date +%s.%N)
WRACKLINE_SIM_ROOT="$work/host" /usr/bin/time -f "%M" -o "$work/rss" "$build/wrackline" -o "$work/out" >/dev/null
t1=$(date +%s.%N)
zip="$(ls "$work"/out/*.zip)"

# The files wrackline copied, as host paths.
mkdir -p "$work/x"
7z x -y -p"$password" -o"$work/x" "$zip" 'artifacts/*' >/dev/null
python3 - "$work/x" "$work/host" > "$work/list" <<'PY'
import glob, json, os, sys
seen = set()
for p in glob.glob(os.path.join(sys.argv[1], "artifacts", "*", "file--*.json")):
    r = json.load(open(p))
    path = (r.get("origin") or {}).get("path")
    # Files read raw from drive D's image (its metafiles) have no file in
    # the tree for the peer to read: they are left out of its list.
    if r.get("export_path") and path and path not in seen and os.path.isfile(os.path.join(sys.argv[2], path)):
        seen.add(path)
        print(os.path.relpath(os.path.join(sys.argv[2], path), sys.argv[2]))
PY
files=$(wc -l < "$work/list")
bytes=$(cd "$work/host" && tr '\n' '\0' < "$work/list" | xargs -0 stat -c %s | awk '{s+=$1} END {print s+0}')

echo "== peer: 7z a -tzip -mx=5 -mem=AES256 + sha256sum + sha1sum + md5sum over the same $files files"
sync
p0=$(date +%s.%N)
(cd "$work/host" && 7z a -tzip -mx=5 -mem=AES256 -p"$password" "$work/peer.zip" @"$work/list" >/dev/null)
(cd "$work/host" && tr '\n' '\0' < "$work/list" | xargs -0 sha256sum >/dev/null)
(cd "$work/host" && tr '\n' '\0' < "$work/list" | xargs -0 sha1sum >/dev/null)
(cd "$work/host" && tr '\n' '\0' < "$work/list" | xargs -0 md5sum >/dev/null)
p1=$(date +%s.%N)

python3 - "$t0" "$t1" "$p0" "$p1" "$(cat "$work/rss")" "$files" "$bytes" <<'PY'
import os, sys
t0, t1, p0, p1 = map(float, sys.argv[1:5])
rss, files, size = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
w, p = t1 - t0, p1 - p0
print("files copied: %d (%.1f MiB)" % (files, size / 1048576))
print("wrackline (whole default collection): %.2f s, peak memory %.1f MiB" % (w, rss / 1024))
print("peer (7z + three digests, copied files only): %.2f s" % p)
print("ratio peer/wrackline: %.2f (above 1: wrackline faster); goal >= 1.5: %s; peak < 64 MiB: %s"
      % (p / w, "met" if p / w >= 1.5 else "NOT met", "met" if rss < 64 * 1024 else "NOT met"))
print("processors of this run: %d (taskset -c 0,1 bench/e2e/run.sh measures a 2-processor machine)" % len(os.sched_getaffinity(0)))
PY
