#!/usr/bin/env bash
# Metadata read and write through the bridge against exiv2 (and exiftool for
# reference) on 1,000 JPEGs of about 300 KB with Exif and XMP: files per
# second and the ratios, then the peak memory of writing one 25 MB JPEG.
# The goal: read and write at least as fast as exiv2 on this machine.
#
# Ours runs as the product does: every file a coroutine, 20 at a time (the
# import's concurrency), and 1 at a time for reference. exiv2 and exiftool are
# one process over all files. Every run sees the same files, warm in the page
# cache; each figure is the best of METADATA_BENCH_REPEATS runs (default 3).
# Our writes fsync each file before the rename, exiv2 rewrites the file in
# place without: the write is also timed with fsync made a no-op by a preload
# (bench/no_fsync.c), the difference being what the fsync costs.
#
# Run after scripts/build (scripts/bench does both). METADATA_BENCH_FILES
# changes the number of files; METADATA_BENCH_CPUS (such as "0,1") runs
# every command on those processors only.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/build/bin/bench_metadata
no_fsync=$PWD/build/bin/bench_no_fsync.so
for built in "$bench" "$no_fsync"; do
  [ -e "$built" ] || { echo "build first: $built is missing" >&2; exit 1; }
done
count=${METADATA_BENCH_FILES:-1000}
repeats=${METADATA_BENCH_REPEATS:-3}
pin=()
if [ -n "${METADATA_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$METADATA_BENCH_CPUS")
  echo "running on processors $METADATA_BENCH_CPUS only"
fi
work=$PWD/build/bench_fixtures/metadata
mkdir -p "$work"

base=$work/base_300k.jpg
if [ ! -e "$base" ]; then
  echo "writing fixtures into $work ..."
  convert -seed 7 -size 1000x750 plasma:fractal -quality 92 "$base.tmp.jpg"
  exiftool -q -overwrite_original -Make=Camera -Model=M1 -DateTimeOriginal='2024:05:01 10:20:30' \
    -ExposureTime=1/250 -FNumber=2.8 -ISO=100 -Orientation#=1 -ExifVersion=0230 \
    -XMP-dc:Title='Old title' -XMP-dc:Description='Old description' -XMP-dc:Subject=old -XMP-dc:Subject=keywords \
    -XMP-photoshop:Headline='Old title' "$base.tmp.jpg"
  mv "$base.tmp.jpg" "$base"
fi
big=$work/big_25mb.jpg
if [ ! -e "$big" ]; then
  convert -size 5200x5200 xc:gray +noise Random -quality 97 "$big.tmp.jpg"
  exiftool -q -overwrite_original -Make=Camera -XMP-dc:Title=Big "$big.tmp.jpg"
  mv "$big.tmp.jpg" "$big"
fi
printf 'base file: %s bytes; big file: %s bytes\n' "$(stat -c %s "$base")" "$(stat -c %s "$big")"

pristine=$work/pristine_$count
if [ ! -e "$pristine/done" ]; then
  rm -rf "$pristine"
  mkdir -p "$pristine"
  for i in $(seq -w 1 "$count"); do cp "$base" "$pristine/img_$i.jpg"; done
  touch "$pristine/done"
fi
dir=$work/set
fresh_copies() {  # the set as it was, written back to disk and warm in the cache
  rm -rf "$dir"
  cp -r "$pristine" "$dir"
  rm -f "$dir/done"
  sync
  cat "$dir"/*.jpg >/dev/null
}

# command... -> "<wall seconds> <peak RSS of the command in KiB>"
measure() {
  python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if done.returncode != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
print("%.4f %d" % (time.monotonic() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
' "${pin[@]}" "$@"
}
# Best time of `repeats` runs; `fresh` before each one when the run changes
# the files. A peer tool's time is its process's wall time; ours (`inside`)
# is what bench_metadata reports, from the first file to the last with its
# thread pools running, as they are in the application.
best() {  # fresh|keep whole|inside command...
  local mode=$1 clock=$2 best_time="" t
  shift 2
  for _ in $(seq "$repeats"); do
    [ "$mode" = fresh ] && fresh_copies
    if [ "$clock" = inside ]; then
      t=$("${pin[@]}" "$@" | sed -n 's/.* files in \([0-9.]*\) s .*/\1/p')
      [ -n "$t" ] || { echo "failed: $*" >&2; exit 1; }
    else
      t=$(measure "$@" | cut -d" " -f1)
    fi
    best_time=$(python3 -c "print(min(float(x) for x in '$best_time $t'.split()))")
  done
  echo "$best_time"
}
calc() { python3 -c "print(format($1, '.${2:-1}f'))"; }
rate() { calc "$count / $1"; }
ratio() { calc "$2 / $1" 2; }  # ours_seconds peer_seconds -> how many times faster we are

echo
echo "== read $count files (exiv2 -pa over them; ours through the bridge)"
fresh_copies
ours_read20=$(best keep inside "$bench" read "$dir" 20)
ours_read=$(best keep inside "$bench" read "$dir" 1)
ours_read20_process=$(best keep whole "$bench" read "$dir" 20)
exiv2_read=$(best keep whole bash -c "exiv2 -pa $dir/*.jpg")
exiftool_read=$(repeats=1 best keep whole exiftool -j -G1 -n "$dir")
printf 'ours (20 at a time)  %8s files/s\n' "$(rate "$ours_read20")"
printf 'ours (1 at a time)   %8s files/s\n' "$(rate "$ours_read")"
printf 'ours (20 at a time, whole process: start, pools, exit) %8s files/s\n' "$(rate "$ours_read20_process")"
printf 'exiv2 -pa            %8s files/s\n' "$(rate "$exiv2_read")"
printf 'exiftool -j          %8s files/s\n' "$(rate "$exiftool_read")"
printf 'read ratio ours/exiv2: %sx with 20 at a time, %sx one at a time; ours/exiftool: %sx\n' \
  "$(ratio "$ours_read20" "$exiv2_read")" "$(ratio "$ours_read" "$exiv2_read")" \
  "$(ratio "$ours_read20" "$exiftool_read")"
printf 'read ratio as whole processes: %sx\n' "$(ratio "$ours_read20_process" "$exiv2_read")"

echo
echo "== write title, description, keywords and marker into $count files"
marker='{"enorcn":0,"isgetty":0,"iskeywords":1,"method":0,"termforgebox":"Vornak"}'
ours_write20=$(best fresh inside "$bench" write "$dir" 20)
ours_write20_nofsync=$(best fresh inside env LD_PRELOAD="$no_fsync" "$bench" write "$dir" 20)
ours_write=$(best fresh inside "$bench" write "$dir" 1)
ours_write_nofsync=$(best fresh inside env LD_PRELOAD="$no_fsync" "$bench" write "$dir" 1)
exiv2_write=$(best fresh whole exiv2 \
  -M"set Xmp.dc.title lang=x-default Mountain lake at sunrise" \
  -M"set Xmp.photoshop.Headline Mountain lake at sunrise" \
  -M"set Xmp.dc.description lang=x-default A calm lake below snowy peaks" \
  -M"set Xmp.dc.subject XmpBag stock, photo, landscape, mountain, lake, sunrise, nature, travel, outdoor, scenic" \
  -M"set Exif.Photo.UserComment charset=Ascii $marker" \
  -M"set Xmp.xmp.UserComment $marker" \
  "$dir"/*.jpg)
exiftool_write=$(repeats=1 best fresh whole exiftool -q -overwrite_original -XMP-dc:Title='Mountain lake at sunrise' \
  -XMP-photoshop:Headline='Mountain lake at sunrise' -XMP-dc:Description='A calm lake below snowy peaks' \
  -XMP-dc:Subject=stock -XMP-dc:Subject=photo -XMP-dc:Subject=landscape -XMP-dc:Subject=mountain \
  -XMP-dc:Subject=lake -XMP-dc:Subject=sunrise -XMP-dc:Subject=nature -XMP-dc:Subject=travel \
  -XMP-dc:Subject=outdoor -XMP-dc:Subject=scenic -ExifIFD:UserComment="$marker" "$dir")
printf 'ours (20 at a time)             %8s files/s\n' "$(rate "$ours_write20")"
printf 'ours (20 at a time, no fsync)   %8s files/s\n' "$(rate "$ours_write20_nofsync")"
printf 'ours (1 at a time)              %8s files/s\n' "$(rate "$ours_write")"
printf 'ours (1 at a time, no fsync)    %8s files/s\n' "$(rate "$ours_write_nofsync")"
printf 'exiv2 -M... (no fsync)          %8s files/s\n' "$(rate "$exiv2_write")"
printf 'exiftool (no fsync)             %8s files/s\n' "$(rate "$exiftool_write")"
printf 'fsync cost: %s ms per file one at a time, %s ms per file with 20 at a time\n' \
  "$(calc "($ours_write - $ours_write_nofsync) * 1000 / $count" 2)" \
  "$(calc "($ours_write20 - $ours_write20_nofsync) * 1000 / $count" 2)"
printf 'write ratio ours/exiv2: %sx with 20 at a time (%sx without fsync), %sx one at a time (%sx without fsync); ours/exiftool: %sx\n' \
  "$(ratio "$ours_write20" "$exiv2_write")" "$(ratio "$ours_write20_nofsync" "$exiv2_write")" \
  "$(ratio "$ours_write" "$exiv2_write")" "$(ratio "$ours_write_nofsync" "$exiv2_write")" \
  "$(ratio "$ours_write20" "$exiftool_write")"
rm -rf "$dir"

echo
echo "== peak memory writing one $(($(stat -c %s "$big") / 1048576)) MiB JPEG"
cp "$big" "$work/one.jpg"
"${pin[@]}" "$bench" write-one "$work/one.jpg"
cp "$big" "$work/one.jpg"
exiv2_rss=$(measure exiv2 -M"set Xmp.dc.title lang=x-default T" "$work/one.jpg" | cut -d" " -f2)
printf 'exiv2 for reference: peak RSS %s MiB\n' "$(calc "$exiv2_rss / 1024")"
rm -f "$work/one.jpg"
