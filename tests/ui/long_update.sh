#!/bin/bash
# Makes an update that keeps the updater busy for a few seconds: COUNT small files, each
# added by its own manifest line, so the progress climbs in small steps.
# usage: long_update.sh UPK DIR COUNT
#   writes DIR/files (the files as they should be installed, with the manifest), and
#   DIR/update.upk
# The entries are the same kind of XZ stream `upk create --xz` writes (CRC-64, LZMA2 with an
# 8 MiB dictionary), but made by one xz process: upk starts a fresh encoder for every file,
# which takes most of a minute for a few hundred files under the sanitizers.
set -euo pipefail

upk=$1
dir=$2
count=$3

rm -rf "$dir/files" "$dir/packed"
mkdir -p "$dir/files"
for (( d = 0; d < 20; d++ )); do mkdir -p "$dir/files/data/$(printf %02d "$d")"; done

# Every file's text names the file, so a mix-up between entries shows in the installed tree.
awk -v root="$dir/files" -v count="$count" 'BEGIN {
  manifest = root "/updatev3.manifest"
  print "type \"partial\"" > manifest
  for (i = 1; i <= count; i++) {
    name = sprintf("data/%02d/file%04d.txt", i % 20, i)
    print "add \"" name "\"" > manifest
    path = root "/" name
    for (line = 0; line < 200; line++) printf "%s line %d\n", name, line > path
    close(path)
  }
}'

cp -r "$dir/files" "$dir/packed"
mapfile -t names < <(cd "$dir/packed" && find . -type f | sed 's|^\./||' | sort)
(cd "$dir/packed" && xz -6 --check=crc64 "${names[@]}" &&
  perl -e 'for (@ARGV) { rename "$_.xz", $_ or die "$_: $!\n" }' "${names[@]}")
# One call: a second would start the archive again.
"$upk" create -C "$dir/packed" "$dir/update.upk" "${names[@]}" > /dev/null
rm -rf "$dir/packed"
