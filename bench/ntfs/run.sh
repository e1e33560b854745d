#!/usr/bin/env bash
# Benchmark of the raw NTFS reader against The Sleuth Kit's icat, on the same
# image in the same run: a 256 MiB file fragmented into 4096 runs, and the
# whole $MFT of a volume with 30000 files. Prints the best of five wall
# times of each (whole processes, the image in the page cache) and the
# ratio of throughputs.
#
#   run.sh NTFS_BENCH_BINARY WORKDIR
set -euo pipefail
bench="$1"
work="$2"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work"
img="$work/bench.img"
tool="$work/mkimage"
stamp="$(cat "$0" "$here/../../tests/ntfs/tools/mkimage.c" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$work/stamp" ] || [ "$(cat "$work/stamp")" != "$stamp" ]; then
  echo "building the benchmark image (once) ..."
  cc -O2 -o "$tool" "$here/../../tests/ntfs/tools/mkimage.c" -lntfs-3g
  rm -f "$img"
  truncate -s 900M "$img"
  mkntfs -F -q -Q -s 512 -c 4096 "$img" >/dev/null 2>&1
  printf '%s\n' $'frag\tfrag.bin\t268435456\t65536\t7' $'mkdir\tmany' $'many\tmany\t30000' | "$tool" "$img"
  echo "$stamp" > "$work/stamp"
fi
cat "$img" > /dev/null  # into the page cache

frag_addr="$(fls -u "$img" | awk -F'\t' '$2 == "frag.bin" { split($1, a, " "); sub(":$", "", a[2]); print a[2] }')"
runs="$(istat -r "$img" "${frag_addr%%-*}" | grep -c 'Starting address' || true)"

now() { date +%s%N; }
best() {  # command... : the best of five wall times, in nanoseconds
  local b=0 t0 t1 d
  for _ in 1 2 3 4 5; do
    t0=$(now)
    "$@" > /dev/null 2>&1
    t1=$(now)
    d=$((t1 - t0))
    if [ $b -eq 0 ] || [ $d -lt $b ]; then b=$d; fi
  done
  echo $b
}
report() {  # name bytes icat_ns reader_ns
  awk -v n="$1" -v bytes="$2" -v i="$3" -v r="$4" 'BEGIN {
    printf "%-28s %10.1f MiB  icat %8.3f s (%7.1f MiB/s)  wrackline %8.3f s (%7.1f MiB/s)  ratio %.2f\n",
      n, bytes / 1048576, i / 1e9, bytes / 1048576 / (i / 1e9), r / 1e9, bytes / 1048576 / (r / 1e9), i / r }'
}

# Both read the same bytes.
cmp <(icat "$img" "$frag_addr") <("$bench" --cat "$img" frag.bin 2>/dev/null)
cmp <(icat "$img" 0) <("$bench" --cat "$img" '$MFT' 2>/dev/null)
frag_bytes=$(icat "$img" "$frag_addr" | wc -c)
mft_bytes=$(icat "$img" 0 | wc -c)
echo "NTFS raw reader against icat ($(fls -V 2>&1 | head -1)); frag.bin has $runs runs"
report "fragmented file (256 MiB)" "$frag_bytes" "$(best icat "$img" "$frag_addr")" "$(best "$bench" "$img" frag.bin)"
report "\$MFT" "$mft_bytes" "$(best icat "$img" 0)" "$(best "$bench" "$img" '$MFT')"
