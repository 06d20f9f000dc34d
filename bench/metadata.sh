#!/usr/bin/env bash
# Metadata read and write through the bridge against exiv2 (and exiftool for
# reference) on 1,000 JPEGs of about 300 KB with Exif and XMP: files per
# second and the ratios, then the peak memory of writing one 25 MB JPEG.
# The goal: read and write at least as fast as exiv2 on this machine.
# Our writes fsync each file before the rename; the peers do not.
# Run after scripts/build (scripts/bench does both). METADATA_BENCH_FILES
# changes the number of files.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/build/bin/bench_metadata
count=${METADATA_BENCH_FILES:-1000}
work=$PWD/build/bench_fixtures/metadata
mkdir -p "$work"

base=$work/base.jpg
if [ ! -e "$base" ]; then
  echo "writing fixtures into $work ..."
  convert -size 1000x750 plasma:fractal -seed 7 -quality 97 "$base"
  exiftool -q -overwrite_original -Make=Camera -Model=M1 -DateTimeOriginal='2024:05:01 10:20:30' \
    -ExposureTime=1/250 -FNumber=2.8 -ISO=100 -Orientation#=1 -ExifVersion=0230 \
    -XMP-dc:Title='Old title' -XMP-dc:Description='Old description' -XMP-dc:Subject=old -XMP-dc:Subject=keywords \
    -XMP-photoshop:Headline='Old title' "$base"
fi
big=$work/big_25mb.jpg
if [ ! -e "$big" ]; then
  convert -size 5200x5200 xc:gray +noise Random -quality 97 "$big"
  exiftool -q -overwrite_original -Make=Camera -XMP-dc:Title=Big "$big"
fi
printf 'base file: %s bytes; big file: %s bytes\n' "$(stat -c %s "$base")" "$(stat -c %s "$big")"

fresh_copies() {  # folder
  rm -rf "$1"
  mkdir -p "$1"
  for i in $(seq -w 1 "$count"); do cp "$base" "$1/img_$i.jpg"; done
}

# command... -> "<wall seconds> <peak RSS of the command in KiB>"
measure() {
  python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.4f %d" % (time.monotonic() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
' "$@"
}
seconds() { measure "$@" | cut -d" " -f1; }
calc() { python3 -c "print(format($1, '.${2:-1}f'))"; }
rate() { calc "$count / $1"; }
ratio() { calc "$2 / $1" 2; }  # ours_seconds peer_seconds -> how many times faster we are

dir=$work/set
fresh_copies "$dir"
sync

echo
echo "== read $count files"
ours_read=$(seconds "$bench" read "$dir" 1)
ours_read20=$(seconds "$bench" read "$dir" 20)
exiv2_read=$(seconds bash -c "exiv2 -pa $dir/*.jpg")
exiftool_read=$(seconds exiftool -j -G1 -n "$dir")
printf 'ours (1 at a time)   %8s files/s\n' "$(rate "$ours_read")"
printf 'ours (20 at a time)  %8s files/s\n' "$(rate "$ours_read20")"
printf 'exiv2 -pa            %8s files/s\n' "$(rate "$exiv2_read")"
printf 'exiftool -j          %8s files/s\n' "$(rate "$exiftool_read")"
printf 'ratio ours/exiv2: %sx sequential, %sx with 20 at a time; ours/exiftool: %sx\n' \
  "$(ratio "$ours_read" "$exiv2_read")" "$(ratio "$ours_read20" "$exiv2_read")" "$(ratio "$ours_read" "$exiftool_read")"

echo
echo "== write title, description, keywords and marker into $count files"
marker='{"enorcn":0,"isgetty":0,"iskeywords":1,"method":0,"termforgebox":"Vornak"}'
fresh_copies "$dir"; sync
ours_write=$(seconds "$bench" write "$dir" 1)
fresh_copies "$dir"; sync
ours_write20=$(seconds "$bench" write "$dir" 20)
fresh_copies "$dir"; sync
exiv2_write=$(seconds exiv2 \
  -M"set Xmp.dc.title lang=x-default Mountain lake at sunrise" \
  -M"set Xmp.photoshop.Headline Mountain lake at sunrise" \
  -M"set Xmp.dc.description lang=x-default A calm lake below snowy peaks" \
  -M"set Xmp.dc.subject XmpBag stock, photo, landscape, mountain, lake, sunrise, nature, travel, outdoor, scenic" \
  -M"set Exif.Photo.UserComment charset=Ascii $marker" \
  -M"set Xmp.xmp.UserComment $marker" \
  "$dir"/*.jpg)
fresh_copies "$dir"; sync
exiftool_write=$(seconds exiftool -q -overwrite_original -XMP-dc:Title='Mountain lake at sunrise' \
  -XMP-photoshop:Headline='Mountain lake at sunrise' -XMP-dc:Description='A calm lake below snowy peaks' \
  -XMP-dc:Subject=stock -XMP-dc:Subject=photo -XMP-dc:Subject=landscape -XMP-dc:Subject=mountain \
  -XMP-dc:Subject=lake -XMP-dc:Subject=sunrise -XMP-dc:Subject=nature -XMP-dc:Subject=travel \
  -XMP-dc:Subject=outdoor -XMP-dc:Subject=scenic -ExifIFD:UserComment="$marker" "$dir")
printf 'ours (1 at a time)   %8s files/s\n' "$(rate "$ours_write")"
printf 'ours (20 at a time)  %8s files/s\n' "$(rate "$ours_write20")"
printf 'exiv2 -M...          %8s files/s\n' "$(rate "$exiv2_write")"
printf 'exiftool             %8s files/s\n' "$(rate "$exiftool_write")"
printf 'ratio ours/exiv2: %sx sequential, %sx with 20 at a time; ours/exiftool: %sx\n' \
  "$(ratio "$ours_write" "$exiv2_write")" "$(ratio "$ours_write20" "$exiv2_write")" "$(ratio "$ours_write" "$exiftool_write")"
rm -rf "$dir"

echo
echo "== peak memory writing one $(($(stat -c %s "$big") / 1048576)) MiB JPEG"
cp "$big" "$work/one.jpg"
"$bench" write-one "$work/one.jpg"
cp "$big" "$work/one.jpg"
exiv2_rss=$(measure exiv2 -M"set Xmp.dc.title lang=x-default T" "$work/one.jpg" | cut -d" " -f2)
printf 'exiv2 for reference: peak RSS %s MiB\n' "$(calc "$exiv2_rss / 1024")"
rm -f "$work/one.jpg"
