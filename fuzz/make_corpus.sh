#!/bin/bash
# Regenerates the seed corpora under fuzz/corpus/ with the project's own tools.
# usage: fuzz/make_corpus.sh BUILD_DIR   (a build directory holding upk, updiff and mkupdate)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$corpus"
mkdir -p "$corpus"/{archive,xz_entry,manifest,patch,strings,updiff_apply}

# Two small installations: one file changes, one goes, one comes, one directory goes.
mkdir -p "$work/old/lib/gone" "$work/new/lib" "$work/new/bin"
cp "$here/patch_source.txt" "$work/old/readme.txt"
sed 's/lazy dog/sleepy cat/' "$here/patch_source.txt" > "$work/new/readme.txt"
printf 'old library\n' > "$work/old/lib/gone/a.so"
printf 'kept\n' > "$work/old/lib/kept.txt"
cp "$work/old/lib/kept.txt" "$work/new/lib/kept.txt"
printf '#!/bin/sh\necho new\n' > "$work/new/bin/run.sh"
chmod 755 "$work/new/bin/run.sh"

"$build/mkupdate" -q --from "$work/old" --to "$work/new" -o "$corpus/archive/partial.upk" \
  -p app --product-version 2.0
"$build/mkupdate" -q --complete --to "$work/new" -o "$corpus/archive/complete.upk" -p app --product-version 2.1b3
(cd "$work/new" && "$build/upk" create -p other -v '1.0+' --xz=x86 "$corpus/archive/plain.upk" \
  readme.txt bin/run.sh)
(cd "$work/new" && "$build/upk" create "$corpus/archive/stored.upk" lib/kept.txt)

# Signed archives: by the key the archive target trusts (fuzz/keys, made once with
# `upk keygen -W`; it signs nothing but these seeds), by a key of the moment, and by both.
"$build/upk" keygen -W -p "$work/other.pub" -s "$work/other.key" > /dev/null
cp "$corpus/archive/stored.upk" "$corpus/archive/signed.upk"
"$build/upk" sign -s "$here/keys/fuzz.key" "$corpus/archive/signed.upk"
cp "$corpus/archive/stored.upk" "$corpus/archive/signed-other.upk"
"$build/upk" sign -s "$work/other.key" "$corpus/archive/signed-other.upk"
"$build/mkupdate" -q --complete --to "$work/new" -o "$corpus/archive/signed-twice.upk" -p app \
  --product-version 2.2 --sign "$work/other.key" --sign "$here/keys/fuzz.key"
"$build/upk" verify -P "$here/keys/fuzz.pub" "$corpus/archive/signed.upk" > /dev/null
"$build/upk" verify -P "$here/keys/fuzz.pub" "$corpus/archive/signed-twice.upk" > /dev/null

mkdir "$work/raw" "$work/xz"
"$build/upk" extract --raw -C "$work/raw" "$corpus/archive/partial.upk"
"$build/upk" extract --raw -C "$work/xz" "$corpus/archive/plain.upk"
"$build/upk" extract -C "$work/raw/decoded" "$corpus/archive/complete.upk"
cp "$work/raw/updatev3.manifest" "$corpus/xz_entry/manifest.xz"
cp "$work/raw/readme.txt.patch" "$corpus/xz_entry/patch.xz"
cp "$work/xz/bin/run.sh" "$corpus/xz_entry/x86.xz"

"$build/upk" extract -C "$work/raw/decoded-partial" "$corpus/archive/partial.upk"
cp "$work/raw/decoded-partial/updatev3.manifest" "$corpus/manifest/partial"
cp "$work/raw/decoded/updatev3.manifest" "$corpus/manifest/complete"
cp "$work/raw/decoded/precomplete" "$corpus/manifest/precomplete"
printf 'type "partial"\nadd-if "d/" "d/a.txt"\nadd-if-not "d/x" "d/x"\npatch-if "d/a.txt" "p" "d/a.txt"\nrmrfdir "d/"\nrmdir "d/sub/"\n' \
  > "$corpus/manifest/every-keyword"

for variant in 'sleepy cat' 'a much longer ending than the one before it'; do
  sed "s/lazy dog/$variant/" "$here/patch_source.txt" > "$work/changed"
  "$build/updiff" "$here/patch_source.txt" "$work/changed" "$corpus/patch/${variant// /-}"
done
head -c 40 "$here/patch_source.txt" > "$work/changed"
"$build/updiff" "$here/patch_source.txt" "$work/changed" "$corpus/patch/shorter"
: > "$work/changed"
"$build/updiff" "$here/patch_source.txt" "$work/changed" "$corpus/patch/empty-result"
cp "$corpus"/patch/* "$corpus/updiff_apply/"

printf '[Strings]\nTitle=Updating\nInfo=Please wait while the update is applied.\n' \
  > "$corpus/strings/plain"
printf '; labels\r\n[Other]\r\nTitle=x\r\n[Strings]\r\n  Title = Up \r\nInfo=a=b\r\n[Other]]\r\nA=1\r\n' \
  > "$corpus/strings/mixed"
du -sh "$corpus"
