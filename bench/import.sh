#!/usr/bin/env bash
# Folder import against exiv2 merely reading the same files: 1,000 copies of
# one JPEG of about 300 KB, 10,000 copies of a small one, each with Exif and
# XMP, and 1,000 distinct JPEGs of about 90 KB (sizes, Exif, 25 to 45 XMP
# keywords and IPTC differing from file to file; all written by exiftool),
# page cache warm. For each folder, on 2 cores and on 8 (taskset), ours and
# exiv2 run in turn and their medians are compared: one import through
# get_iptc inside the program (the scan, catalogue and events included), the
# whole bench_import process (start-up and peak memory), and one `exiv2 -pa`
# over every file. Goals: the distinct files at most 0.5x exiv2, the 10,000
# small files within 1 s on 8 cores. The program is already running when the
# user imports, so the goals are taken on the import, not the process.
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_import
[ -x "$bench" ] || { echo "build first: $bench is missing" >&2; exit 1; }
fixtures=build/bench_fixtures/import

source bench/lib/image_folders.sh

echo "writing fixtures into $fixtures (once) ..."
make_distinct_folder "$fixtures/distinct" 1000
make_folder "$fixtures/large" 1000 1100 800
make_folder "$fixtures/small" 10000 160 120

python3 - "$bench" "$fixtures/distinct" "$fixtures/large" "$fixtures/small" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

bench, folders = sys.argv[1], sys.argv[2:]
RUNS = int(os.environ.get("IMPORT_BENCH_RUNS", "5"))
CPUS = os.cpu_count()
CORES = [c for c in (2, 8) if c <= CPUS] or [CPUS]

def run_once(argv, cwd=None, capture=False):
    """Wall time (s), CPU time (s), peak RSS (MiB) and output of one run."""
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
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, out.decode()

def measure_in_turn(ours_argv, exiv2_argv, cwd):
    """Ours and exiv2 in turn, RUNS times after one warm-up pair: the medians
    of ours (import inside the program, process wall, CPU, largest peak) and
    of exiv2 (wall, CPU, largest peak)."""
    ours, theirs = [], []
    for round_ in range(RUNS + 1):
        a = run_once(ours_argv, capture=True)
        b = run_once(exiv2_argv, cwd=cwd)
        if round_ > 0:
            ours.append((command_ms(a[3]) / 1000,) + a[:3])
            theirs.append(b[:3])
    med = statistics.median
    return ((med(r[0] for r in ours), med(r[1] for r in ours), med(r[2] for r in ours), max(r[3] for r in ours)),
            (med(r[0] for r in theirs), med(r[1] for r in theirs), max(r[2] for r in theirs)))

def pinned(cores, argv):
    return ["taskset", "-c", f"0-{cores - 1}"] + argv

def command_ms(output):
    return min(float(line.split("command_ms")[1].split()[0]) for line in output.splitlines() if "command_ms" in line)

results = []
print("import: get_iptc inside the program (scan included); process: the whole bench_import run, start-up included")
print(f"{'folder':8} {'files':>6} {'MiB':>4} {'cores':>5} | {'import ms':>9} {'process ms':>10} {'cpu ms':>7} {'peak MiB':>8}"
      f" | {'exiv2 ms':>8} {'cpu ms':>7} {'peak MiB':>8} | {'ratio':>5} {'(process)':>9}")
for folder in folders:
    names = sorted(n for n in os.listdir(folder) if n.endswith(".jpg"))
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in names) / 2**20
    for name in names:  # warm the page cache
        with open(os.path.join(folder, name), "rb") as f:
            f.read()
    for cores in CORES:
        ours, exiv2 = measure_in_turn(pinned(cores, [bench, "--once", folder]),
                                      pinned(cores, ["exiv2", "-pa"] + names), folder)
        inside = ours[0]
        ratio, process_ratio = inside / exiv2[0], ours[1] / exiv2[0]
        results.append((os.path.basename(folder), len(names), cores, inside, ratio, process_ratio))
        print(f"{os.path.basename(folder):8} {len(names):6} {size:4.0f} {cores:5} | {inside*1000:9.0f} {ours[1]*1000:10.0f}"
              f" {ours[2]*1000:7.0f} {ours[3]:8.1f} | {exiv2[0]*1000:8.0f} {exiv2[1]*1000:7.0f} {exiv2[2]:8.1f} |"
              f" {ratio:5.2f} {process_ratio:9.2f}")
for folder, files, cores, inside, ratio, process_ratio in results:
    print(f"{folder} on {cores} cores: import / exiv2 = {ratio:.2f}; whole process / exiv2 = {process_ratio:.2f}")
    if folder == "distinct":
        print(f"goal: {files} distinct files on {cores} cores at most 0.5x exiv2: {ratio:.2f}"
              f" ({'met' if ratio <= 0.5 else 'not met'})")
    if folder == "small" and cores == max(CORES):
        print(f"goal: {files} files on {cores} cores in at most 1 s: {inside:.2f} s"
              f" ({'met' if inside <= 1.0 else 'not met'})")
print(f"(median of {RUNS} runs each, ours and exiv2 in turn, warm cache; load average {os.getloadavg()[0]:.1f} on {CPUS} CPUs)")
PY
