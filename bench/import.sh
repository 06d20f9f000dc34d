#!/usr/bin/env bash
# Folder import against exiv2 merely reading the same files: 10,000
# distinct JPEGs of about 90 KB (sizes, Exif, 25 to 45 XMP keywords and IPTC
# differing from file to file; all written by exiftool), 1,000 copies of one
# JPEG of about 300 KB and 10,000 copies of a small one, each with Exif and
# XMP, page cache warm; with IMPORT_BENCH_MANY=1 also 100,000 names (ten
# hard links to each distinct file). IMPORT_BENCH_FOLDERS picks folders by
# name (distinct large small many). For each folder, on 2, 8 and 16 cores
# (taskset), ours and exiv2 run in turn and their medians are compared: one
# import through get_iptc inside the program (the scan, catalogue and events
# included), the whole bench_import process (start-up and peak memory), and
# one `exiv2 -pa` over every file. Goals, on the distinct files: at most
# 0.3x exiv2 on 2 cores and 0.1x on 16, the time falling as cores are added,
# and at most 2.3 KiB of peak memory a file over an import of no file. The
# program is already running when the user imports, so the goals are taken
# on the import, not the process.
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_import
[ -x "$bench" ] || { echo "build first: $bench is missing" >&2; exit 1; }
fixtures=build/bench_fixtures/import

source bench/lib/image_folders.sh

chosen=${IMPORT_BENCH_FOLDERS:-distinct large small}
[ "${IMPORT_BENCH_MANY:-0}" = 1 ] && chosen="$chosen many"
echo "writing fixtures into $fixtures (once) ..."
make_distinct_folder "$fixtures/distinct" 10000
make_folder "$fixtures/large" 1000 1100 800
make_folder "$fixtures/small" 10000 160 120
if [[ " $chosen " == *" many "* ]] && [ ! -e "$fixtures/many/.complete" ]; then
  rm -rf "$fixtures/many" && mkdir -p "$fixtures/many"
  python3 -c 'import os, sys
src, dst = sys.argv[1:]
for name in sorted(n for n in os.listdir(src) if n.endswith(".jpg")):
    for copy in range(10):
        os.link(os.path.join(src, name), os.path.join(dst, f"{copy}-{name}"))' "$fixtures/distinct" "$fixtures/many"
  touch "$fixtures/many/.complete"
fi
folders=()
for name in $chosen; do folders+=("$fixtures/$name"); done

python3 - "$bench" "${folders[@]}" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

bench, folders = sys.argv[1], sys.argv[2:]
RUNS = int(os.environ.get("IMPORT_BENCH_RUNS", "5"))
CPUS = os.cpu_count()
CORES = [c for c in (2, 8, 16) if c <= CPUS] or [CPUS]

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

def idle_peak(cores):
    """Peak memory (MiB) of an import of no file: the process and catalogue without rows."""
    with tempfile.TemporaryDirectory() as empty:
        return max(run_once(pinned(cores, [bench, "--once", empty]), capture=True)[2] for _ in range(3))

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
        kib_per_file = (ours[3] - idle_peak(cores)) * 1024 / len(names)
        results.append((os.path.basename(folder), len(names), cores, inside, ratio, process_ratio, kib_per_file))
        print(f"{os.path.basename(folder):8} {len(names):6} {size:4.0f} {cores:5} | {inside*1000:9.0f} {ours[1]*1000:10.0f}"
              f" {ours[2]*1000:7.0f} {ours[3]:8.1f} | {exiv2[0]*1000:8.0f} {exiv2[1]*1000:7.0f} {exiv2[2]:8.1f} |"
              f" {ratio:5.2f} {process_ratio:9.2f}")
def met(ok):
    return "met" if ok else "not met"

for folder, files, cores, inside, ratio, process_ratio, kib_per_file in results:
    print(f"{folder} on {cores} cores: import / exiv2 = {ratio:.3f}; whole process / exiv2 = {process_ratio:.2f};"
          f" {kib_per_file:.2f} KiB a file")
    if folder == "distinct":
        limit = {2: 0.3, 16: 0.1}.get(cores)
        if limit:
            print(f"goal: {files} distinct files on {cores} cores at most {limit}x exiv2: {ratio:.3f} ({met(ratio <= limit)})")
        print(f"goal: at most 2.3 KiB a file on {cores} cores: {kib_per_file:.2f} ({met(kib_per_file <= 2.3)})")
distinct = [(cores, inside) for folder, _, cores, inside, *_ in results if folder == "distinct"]
if len(distinct) > 1:
    falling = all(later[1] < earlier[1] for earlier, later in zip(distinct, distinct[1:]))
    print("goal: the distinct files' import time falls as cores are added: "
          + ", ".join(f"{cores} cores {inside * 1000:.0f} ms" for cores, inside in distinct) + f" ({met(falling)})")
print(f"(median of {RUNS} runs each, ours and exiv2 in turn, warm cache; load average {os.getloadavg()[0]:.1f} on {CPUS} CPUs)")
PY
