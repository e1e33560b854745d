#!/usr/bin/env bash
# Builds the NTFS test images and what The Sleuth Kit reads from them.
#
#   make-images.sh OUTDIR [WINEPREFIX]
#
# For each variant V (a geometry of mkntfs), OUTDIR gets:
#   V.img        the image, made by mkntfs on a plain file and filled by the
#                test tool mkimage (libntfs-3g) and ntfssecaudit, never mounted
#   V.fls        fls -r -p -u -l of the image (the listing oracle)
#   V.icat/ADDR  icat of every entry with data (the content oracle)
#
# With WINEPREFIX, the prefix's dosdevices also get a device per image (its
# drive letter from the table below, "x::" -> V.img), "t:" -> OUTDIR, and a
# drive D: with a root folder OUTDIR/d-tree and the first image as its raw
# device, so that a Windows build under Wine reads the images raw through
# \\.\X:, the oracle files through T:\, and D: both ways. Nothing is rebuilt
# when the inputs are unchanged.
set -euo pipefail
out="$1"
prefix="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"

# name, drive letter, image size, the fragmented file's size and chunk, the
# number of files in the big directory, the number of pairs of files whose
# names differ only in case (a directory deep enough for index blocks below
# index blocks), whether ntfs-3g can write compressed files there (not with
# clusters above 4 KiB), mkntfs options. "tiny" is also the fuzz target's
# base image.
variants=(
  "c4k N 160M 16777216 65536 3000 1500 yes -s 512 -c 4096"
  "c512 O 96M 16777216 65536 3000 0 yes -s 512 -c 512"
  "c64k P 192M 16777216 65536 3000 1500 no -s 512 -c 65536"
  "s4k Q 160M 16777216 65536 3000 0 yes -s 4096 -c 4096"
  "tiny R 8M 1048576 4096 120 0 yes -s 512 -c 512"
)

script() {  # frag-size frag-chunk files twins compress?
  printf '%s\n' \
    $'mkdir\tdir' \
    $'file\tdir/small.txt\t300\t1' \
    $'file\tdir/medium.bin\t200000\t2' \
    $'file\tdir/empty.txt\t0\t0' \
    $'stream\tdir/small.txt\tads1\t5000\t3' \
    $'stream\tdir/small.txt\tads2\t20\t4' \
    $'stream\tdir\tdirstream\t1000\t5' \
    $'link\tdir/small.txt\thardlink.txt' \
    $'file\tdeleted.txt\t5000\t6' \
    $'delete\tdeleted.txt' \
    "frag"$'\t'"frag.bin"$'\t'"$1"$'\t'"$2"$'\t'"7" \
    $'sparse\tsparse.bin\t-\t3000000\t2000000\t8' \
    $'file\t$Extend/$UsnJrnl\t0\t0' \
    $'sparse\t$Extend/$UsnJrnl\t$J\t1048640\t1048576\t9' \
    $'stream\t$Extend/$UsnJrnl\t$Max\t32\t10' \
    $'mkdir\tGrüße' \
    $'file\tGrüße/日本語.txt\t1000\t11' \
    $'file\tGrüße/ÄÖÜ.bin\t10\t12' \
    $'mkdir\tΕλληνικά' \
    $'file\tΕλληνικά/Σίσυφος.txt\t100\t13' \
    $'mkdir\tbig' \
    "many"$'\t'"big"$'\t'"$3"
  if [ "$4" -gt 0 ]; then
    printf '%s\n' $'mkdir\ttwins' "twins"$'\t'"twins"$'\t'"$4"$'\t'"200"
  fi
  if [ "$5" = yes ]; then
    printf '%s\n' $'mkdir\tcdir' $'compress\tcdir/comp.bin\t200000\t14'
  fi
}

tool="$out/mkimage"
stamp_inputs="$(cat "$0" "$here/tools/mkimage.c"; fls -V 2>&1 || true; mkntfs --version 2>&1 | head -1 || true)"
stamp="$(printf '%s' "$stamp_inputs" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$out/stamp" ] || [ "$(cat "$out/stamp")" != "$stamp" ]; then
  rm -rf "${out:?}"/*
  cc -O2 -o "$tool" "$here/tools/mkimage.c" -lntfs-3g
  for v in "${variants[@]}"; do
    read -r name letter size fsize fchunk files twins compress opts <<< "$v"
    img="$out/$name.img"
    rm -f "$img"
    truncate -s "$size" "$img"
    # shellcheck disable=SC2086
    mkntfs -F -q -Q -L "$name" $opts "$img" >/dev/null 2>&1
    script "$fsize" "$fchunk" "$files" "$twins" "$compress" | "$tool" "$img"
    # New security descriptors for a directory tree: $Secure:$SDS grows.
    ntfssecaudit -r "$img" 750 /dir >/dev/null 2>&1
    fls -r -p -u -l "$img" > "$out/$name.fls"
    mkdir -p "$out/$name.icat"
    # Data streams (of files and directories) up to 64 MiB; $OrphanFiles and
    # TSK's "dir/." entries for the streams of directories left out.
    awk -F'\t' '$1 ~ /^[-rd]\/r [0-9]+-128-/ && $2 !~ /^\$OrphanFiles/ && $2 !~ /(^|\/)\.:/ && $7 > 0 && $7 <= 67108864 {
          split($1, a, " "); sub(":$", "", a[2]); print a[2] }' "$out/$name.fls" | sort -u |
      while read -r addr; do
        icat "$img" "$addr" > "$out/$name.icat/$addr"
      done
  done
  echo "$stamp" > "$out/stamp"
fi

if [ -n "$prefix" ]; then
  # Drive D: has both: a root folder (a small tree of files, some of the
  # image's names) and the raw device "d::" of the first image, as a
  # Windows disk whose files the system opens and whose volume reads raw.
  tree="$out/d-tree"
  rm -rf "$tree"
  mkdir -p "$tree/dir"
  printf 'the tree'"'"'s copy' > "$tree/dir/small.txt"
  printf 'only in the tree' > "$tree/dir/plain.txt"
  # A file the system cannot open for another reason than "not found"
  # (a link to itself: Wine's ERROR_CANT_RESOLVE_FILENAME).
  ln -s medium.bin "$tree/dir/medium.bin"
  links=("d:=$tree" "d::=$out/${variants[0]%% *}.img" "t:=$out")
  for v in "${variants[@]}"; do
    read -r name letter _ <<< "$v"
    lower="$(echo "$letter" | tr 'A-Z' 'a-z')"
    links+=("$lower::=$out/$name.img")
  done
  # A fresh prefix is made first, with Wine's own drives: a prefix directory
  # that already holds dosdevices but no drive c: never finishes booting.
  if [ ! -f "$prefix/system.reg" ]; then
    WL_WINEPREFIX="$prefix" setsid "$here/../../scripts/wine-run" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  fi
  mkdir -p "$prefix/dosdevices"
  changed=no
  for l in "${links[@]}"; do
    if [ "$(readlink "$prefix/dosdevices/${l%%=*}" 2>/dev/null)" != "${l#*=}" ]; then
      ln -sfn "${l#*=}" "$prefix/dosdevices/${l%%=*}"
      changed=yes
    fi
  done
  # Wine's server keeps the drive list it first saw: a new drive shows in
  # GetLogicalDrives only after a restart of the prefix's server.
  if [ "$changed" = yes ] && [ -f "$prefix/system.reg" ]; then
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  fi
  # Bring the prefix and its server up here, detached from the caller's
  # output: the first Wine program of a fresh prefix starts Wine's resident
  # services, which keep the output they inherit open for as long as the
  # (persistent) server runs, and ctest would wait for it.
  WL_WINEPREFIX="$prefix" setsid "$here/../../scripts/wine-run" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi
