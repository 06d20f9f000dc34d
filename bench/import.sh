#!/usr/bin/env bash
# Folder import against exiv2 merely reading the same files: 1,000 JPEGs of
# about 300 KB and 10,000 small ones, each with Exif and XMP (written by
# exiftool), page cache warm. For each folder, on 2 cores and on 8 (taskset):
# the best time of one import through get_iptc inside the program (the scan,
# catalogue and events included), the whole bench_import process (start-up
# and peak memory), and one `exiv2 -pa` over every file; the ratio of the
# import to exiv2 (goal: at most 1.00). The program is already running when
# the user imports, so the goal is taken on the import, not the process.
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_import
[ -x "$bench" ] || { echo "build first: $bench is missing" >&2; exit 1; }
fixtures=build/bench_fixtures/import

tag_jpeg() {
  local keywords=()
  for i in $(seq 1 30); do keywords+=("-XMP-dc:Subject=keyword number $i"); done
  exiftool -q -overwrite_original \
    -Make="Benchmark Camera Co." -Model="BC-1" -DateTimeOriginal="2024:05:01 10:20:30" \
    -ExposureTime=1/250 -FNumber=8 -ISO=100 -FocalLength=35 -Artist="A. Photographer" \
    -Copyright="(c) A. Photographer" -ImageDescription="A quiet harbour at dawn" \
    -XMP-dc:Title="Harbour at dawn" -XMP-dc:Description="Fishing boats in a quiet harbour at dawn" \
    -XMP-dc:Creator="A. Photographer" -XMP-photoshop:City="Porto" "${keywords[@]}" "$1"
}

make_folder() {  # folder count width height
  local folder=$1 count=$2
  [ -e "$folder/.complete" ] && return
  rm -rf "$folder" && mkdir -p "$folder"
  "$bench" --make-jpeg "$folder/base.jpg" "$3" "$4"
  tag_jpeg "$folder/base.jpg"
  python3 - "$folder" "$count" <<'PY'
import os, shutil, sys
folder, count = sys.argv[1], int(sys.argv[2])
base = os.path.join(folder, "base.jpg")
for i in range(count):
    shutil.copyfile(base, os.path.join(folder, f"IMG_{i:05d}.jpg"))
os.remove(base)
PY
  touch "$folder/.complete"
}

echo "writing fixtures into $fixtures (once) ..."
make_folder "$fixtures/large" 1000 1100 800
make_folder "$fixtures/small" 10000 160 120

python3 - "$bench" "$fixtures/large" "$fixtures/small" <<'PY'
import os, subprocess, sys, tempfile, time

bench, folders = sys.argv[1], sys.argv[2:]
RUNS = int(os.environ.get("IMPORT_BENCH_RUNS", "3"))
CPUS = os.cpu_count()
CORES = [c for c in (2, 8) if c <= CPUS] or [CPUS]

def measure(argv, cwd=None, capture=False):
    """Best wall time (s), best CPU time (s), largest peak RSS (MiB) over RUNS
    runs, and the best run's output."""
    best, best_cpu, peak, best_out = float("inf"), float("inf"), 0.0, ""
    for _ in range(RUNS):
        start = time.perf_counter()
        with tempfile.TemporaryFile() as errors:
            child = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                     stderr=errors)
            out = child.stdout.read() if child.stdout else b""
            _, status, usage = os.wait4(child.pid, 0)
            errors.seek(0)
            err = errors.read()
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"{' '.join(argv[:4])} ... failed: {err.decode(errors='replace')[:500]}")
        if wall < best:
            best, best_out = wall, out.decode()
        best_cpu = min(best_cpu, usage.ru_utime + usage.ru_stime)
        peak = max(peak, usage.ru_maxrss / 1024.0)
    return best, best_cpu, peak, best_out

def pinned(cores, argv):
    return ["taskset", "-c", f"0-{cores - 1}"] + argv

def command_ms(output):
    return min(float(line.split("command_ms")[1].split()[0]) for line in output.splitlines() if "command_ms" in line)

results = []
print("import: get_iptc inside the program (scan included); process: the whole bench_import run, start-up included")
print(f"{'folder':6} {'files':>6} {'MiB':>4} {'cores':>5} | {'import ms':>9} {'process ms':>10} {'cpu ms':>7} {'peak MiB':>8}"
      f" | {'exiv2 ms':>8} {'cpu ms':>7} {'peak MiB':>8} | {'ratio':>5} {'(process)':>9}")
for folder in folders:
    names = sorted(n for n in os.listdir(folder) if n.endswith(".jpg"))
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in names) / 2**20
    for name in names:  # warm the page cache
        with open(os.path.join(folder, name), "rb") as f:
            f.read()
    for cores in CORES:
        # The command's time is taken from the run with the best process time.
        ours = measure(pinned(cores, [bench, "--once", folder]), capture=True)
        inside = command_ms(ours[3]) / 1000
        exiv2 = measure(pinned(cores, ["exiv2", "-pa"] + names), cwd=folder)
        ratio, process_ratio = inside / exiv2[0], ours[0] / exiv2[0]
        results.append((os.path.basename(folder), cores, ratio, process_ratio))
        print(f"{os.path.basename(folder):6} {len(names):6} {size:4.0f} {cores:5} | {inside*1000:9.0f} {ours[0]*1000:10.0f}"
              f" {ours[1]*1000:7.0f} {ours[2]:8.1f} | {exiv2[0]*1000:8.0f} {exiv2[1]*1000:7.0f} {exiv2[2]:8.1f} |"
              f" {ratio:5.2f} {process_ratio:9.2f}")
for folder, cores, ratio, process_ratio in results:
    print(f"{folder} on {cores} cores: import / exiv2 = {ratio:.2f} ({'met' if ratio <= 1.0 else 'NOT met'};"
          f" goal at most 1.00); whole process / exiv2 = {process_ratio:.2f}")
print(f"(best of {RUNS} runs each, warm cache; load average {os.getloadavg()[0]:.1f} on {CPUS} CPUs)")
PY
