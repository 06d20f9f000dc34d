#!/usr/bin/env bash
# Upload-image preparation against djpeg, ImageMagick and vipsthumbnail on the
# same files: per-stage timings of ours (Google Benchmark), then wall time and
# peak memory of one whole preparation per tool, and the ratios. The tools run
# in turn, round after round, and each ratio is the median of the rounds'
# ratios, so that a shared machine's drift hits all of them alike.
#
# djpeg (libjpeg-turbo's full decode on one thread, written to /dev/null) is
# the anchor: ours does the same full decode, with one thread entropy-decoding
# the scan while the other cores turn its coefficients into rows, resample and
# encode them, so with two cores or more it should take less time than djpeg.
# vipsthumbnail shrinks JPEGs on load and so does less work.
# Goals: 24 MP and 100 MP at most 0.9x djpeg on 2 cores and 0.7x on 8 (all
# cores, when fewer); 24 MP at most 1/3 of ImageMagick and 0.6x vipsthumbnail;
# peak memory of one preparation under 200 MiB for every image up to 100 MP;
# page clearing and memset under 5% of one preparation's processor time
# (perf's samples of a fresh process, the median of 15 runs: single runs swing
# with how fast the system hands out fresh pages).
# The "decode" and "resize" stages are the one-thread forms, for comparison.
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_upload_image
# One whole preparation per process, in a program that loads nothing else.
once=build/bin/bench_upload_once
fixtures=build/bench_fixtures/upload_image
mkdir -p "$fixtures"
if [ ! -e "$fixtures/photo_100mp.jpg" ]; then
  echo "writing fixtures into $fixtures ..."
  "$bench" --make-fixtures "$fixtures"
fi
for tool in djpeg convert vipsthumbnail taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
files=("$fixtures/photo_12mp.jpg" "$fixtures/photo_24mp.jpg" "$fixtures/photo_50mp.jpg"
       "$fixtures/photo_100mp.jpg" "$fixtures/rgba16_4000x3000.png" "$fixtures/small_100x50.jpg")

echo "== stages (ours)"
"$bench" --benchmark_min_time=0.5 "${files[@]:0:3}" "${files[@]:4}"

echo
echo "== whole preparation: ours vs djpeg (full decode) vs ImageMagick convert vs vipsthumbnail"
python3 - "$once" "${files[@]}" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

once, files = sys.argv[1], sys.argv[2:]
out_dir = tempfile.mkdtemp(prefix="upload_bench_")
RUNS = int(os.environ.get("UPLOAD_BENCH_RUNS", "5"))
CPUS = os.cpu_count()

def run_once(argv):
    """Wall time (s) and peak RSS (MiB) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv} failed: {child.stderr.read().decode()}")
    return wall, usage.ru_maxrss / 1024.0

def measure_in_turn(commands):
    """Per command: median wall time (s), largest peak RSS (MiB) and the
    median over rounds of ours' (the first command's) wall time over its
    own, the commands run in turn RUNS times after one warm-up round."""
    walls = {name: [] for name in commands}
    peaks = {name: 0.0 for name in commands}
    for round_ in range(RUNS + 1):
        for name, argv in commands.items():
            wall, peak = run_once(argv)
            if round_ > 0:
                walls[name].append(wall)
                peaks[name] = max(peaks[name], peak)
    ours = walls["ours"]
    return {name: (statistics.median(w), peaks[name],
                   statistics.median(o / t for o, t in zip(ours, w)))
            for name, w in walls.items()}

def verdict(ok):
    return "met" if ok else "not met"

def clearing_share(argv, runs=15):
    """Median over `runs` runs of one preparation of the share (%) of its
    processor time (perf's cpu-clock samples of the preparing process) spent
    clearing memory: the kernel clearing fresh pages, and memset. None
    without a working perf."""
    shares = []
    data = os.path.join(out_dir, "perf.data")
    for _ in range(runs):
        try:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "5000", "-o", data, "--"] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            report = subprocess.run(["perf", "report", "-i", data, "--comm", os.path.basename(once)[:15],
                                     "--percentage", "relative", "--sort", "sym", "--stdio", "-q"],
                                    capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            return None
        clearing = 0.0
        for line in report.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[0].endswith("%") and ("clear_page" in fields[-1] or "memset" in fields[-1]):
                clearing += float(fields[0][:-1])
        shares.append(clearing)
    return statistics.median(shares)

goals = []
print(f"{'file':24} {'cores':>5} {'ours ms':>8} {'MiB':>6} {'djpeg ms':>9} {'MiB':>6} {'convert ms':>11} {'MiB':>6}"
      f" {'vips ms':>8} {'MiB':>6} {'/djpeg':>7} {'/convert':>9} {'/vips':>6}")
for path in files:
    name = os.path.basename(path)
    jpeg = name.endswith(".jpg")
    anchored = "24mp" in name or "100mp" in name
    # The djpeg goals are taken on 2 cores and on 8 (or all, when fewer).
    for cores in (sorted({c for c in (2, min(8, CPUS)) if c <= CPUS}) if anchored else [CPUS]):
        pin = ["taskset", "-c", f"0-{cores - 1}"]
        commands = {"ours": pin + [once, path]}
        if jpeg:
            commands["djpeg"] = pin + ["djpeg", "-outfile", "/dev/null", path]
        if "100mp" not in name:  # ImageMagick holds 100 MP in about 1 GiB and takes seconds
            commands["convert"] = pin + ["convert", path, "-filter", "Lanczos", "-resize", "384x384",
                                         "-quality", "75", os.path.join(out_dir, "convert.jpg")]
        commands["vips"] = pin + ["vipsthumbnail", path, "--size", "384x384",
                                  "-o", os.path.join(out_dir, "vips.jpg") + "[Q=75]"]
        m = measure_in_turn(commands)
        def cell(tool, width):
            return f"{m[tool][0]*1000:{width}.1f} {m[tool][1]:6.1f}" if tool in m else f"{'-':>{width}} {'-':>6}"
        def ratio(tool, width):
            return f"{m[tool][2]:{width}.2f}" if tool in m else f"{'-':>{width}}"
        print(f"{name:24} {cores:5} {cell('ours', 8)} {cell('djpeg', 9)} {cell('convert', 11)} {cell('vips', 8)}"
              f" {ratio('djpeg', 7)} {ratio('convert', 9)} {ratio('vips', 6)}", flush=True)
        size = name.split("_")[1].split(".")[0].upper().replace("MP", " MP")
        if anchored:
            bound = 0.9 if cores <= 2 else 0.7
            r = m["djpeg"][2]
            goals.append(f"goal: {size} preparation on {cores} cores at most {bound}x djpeg's full decode:"
                         f" {r:.2f} ({verdict(r <= bound)})")
        if "24mp" in name:
            r = m["convert"][2]
            goals.append(f"goal: 24 MP preparation on {cores} cores at most 1/3 of convert: {r:.2f}"
                         f" ({verdict(r <= 1 / 3)})")
            r = m["vips"][2]
            goals.append(f"goal: 24 MP preparation on {cores} cores at most 0.6x vipsthumbnail: {r:.2f}"
                         f" ({verdict(r <= 0.6)})")
        if anchored:
            share = clearing_share(commands["ours"])
            goals.append(f"goal: {size} preparation on {cores} cores page clearing and memset under 5% of its"
                         f" processor time: " + (f"{share:.1f}% ({verdict(share < 5)})" if share is not None
                                                  else "not measured (not met: perf is missing)"))
        if jpeg and "mp" in name:
            peak = m["ours"][1]
            goals.append(f"goal: one {size} preparation on {cores} cores peak memory under 200 MiB:"
                         f" {peak:.1f} MiB ({verdict(peak < 200)})")
for row in goals:
    print(row)
print(f"(ratios: medians over {RUNS} rounds, each tool run in turn; load average {os.getloadavg()[0]:.1f}"
      f" on {CPUS} CPUs)")
PY
