#!/usr/bin/env bash
# Upload-image preparation against ImageMagick and vipsthumbnail on the same
# files: per-stage timings of ours (Google Benchmark), then wall time and peak
# memory of one whole preparation per tool (best of several runs), and the
# ratios. The tools run in turn, run after run, and the medians are compared,
# so that a shared machine's drift hits all of them alike. Goals for 24 MP: at
# most 1/3 of ImageMagick's wall time and at most 0.6x vipsthumbnail's (which
# shrinks JPEGs on load and so does less work; ours decodes the whole image:
# one thread entropy-decodes the scan while the other cores turn its
# coefficients into rows and resample them). The "decode" and "resize" stages
# are the one-thread forms, for comparison.
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_upload_image
fixtures=build/bench_fixtures/upload_image
mkdir -p "$fixtures"
if [ ! -e "$fixtures/rgba16_4000x3000.png" ]; then
  echo "writing fixtures into $fixtures ..."
  "$bench" --make-fixtures "$fixtures"
fi
files=("$fixtures/photo_12mp.jpg" "$fixtures/photo_24mp.jpg" "$fixtures/photo_50mp.jpg"
       "$fixtures/rgba16_4000x3000.png" "$fixtures/small_100x50.jpg")

echo "== stages (ours)"
"$bench" --benchmark_min_time=0.5 "${files[@]}"

echo
echo "== whole preparation: ours vs ImageMagick convert vs vipsthumbnail"
python3 - "$bench" "${files[@]}" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

bench, files = sys.argv[1], sys.argv[2:]
out_dir = tempfile.mkdtemp(prefix="upload_bench_")
RUNS = int(os.environ.get("UPLOAD_BENCH_RUNS", "5"))

def run_once(argv):
    """Wall time (s) and peak RSS (MiB) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed: {child.stderr.read().decode()}")
    return wall, usage.ru_maxrss / 1024.0

def measure_in_turn(commands):
    """Median wall time (s) and largest peak RSS (MiB) of each command, the
    commands run in turn RUNS times after one warm-up round."""
    walls = [[] for _ in commands]
    peaks = [0.0 for _ in commands]
    for round_ in range(RUNS + 1):
        for i, argv in enumerate(commands):
            wall, peak = run_once(argv)
            if round_ > 0:
                walls[i].append(wall)
                peaks[i] = max(peaks[i], peak)
    return [(statistics.median(w), p) for w, p in zip(walls, peaks)]

CPUS = os.cpu_count()
rows = []
print(f"{'file':28} {'cores':>5} {'ours ms':>9} {'MiB':>6} {'convert ms':>11} {'MiB':>6} {'vips ms':>9} {'MiB':>6}"
      f" {'ours/convert':>13} {'ours/vips':>10}")
for path in files:
    name = os.path.basename(path)
    # The 24 MP goals are taken on 2 cores and on all of them (taskset).
    for cores in ([c for c in (2, CPUS) if c <= CPUS] if "24mp" in name else [CPUS]):
        pin = ["taskset", "-c", f"0-{cores - 1}"]
        ours, magick, vips = measure_in_turn([
            pin + [bench, "--once", path],
            pin + ["convert", path, "-filter", "Lanczos", "-resize", "384x384", "-quality", "75",
                   os.path.join(out_dir, "convert.jpg")],
            pin + ["vipsthumbnail", path, "--size", "384x384", "-o", os.path.join(out_dir, "vips.jpg") + "[Q=75]"]])
        print(f"{name:28} {cores:5} {ours[0]*1000:9.1f} {ours[1]:6.1f} {magick[0]*1000:11.1f} {magick[1]:6.1f}"
              f" {vips[0]*1000:9.1f} {vips[1]:6.1f} {ours[0]/magick[0]:13.2f} {ours[0]/vips[0]:10.2f}")
        if "24mp" in name:
            goal_magick = ours[0] <= magick[0] / 3
            goal_vips = ours[0] <= vips[0] * 0.6
            rows.append(f"goal: 24 MP preparation on {cores} cores at most 1/3 of convert: {ours[0]/magick[0]:.2f}"
                        f" ({'met' if goal_magick else 'not met'})")
            rows.append(f"goal: 24 MP preparation on {cores} cores at most 0.6x vipsthumbnail: {ours[0]/vips[0]:.2f}"
                        f" ({'met' if goal_vips else 'not met'})")
for row in rows:
    print(row)
print(f"(median of {RUNS} runs each, in turn; load average {os.getloadavg()[0]:.1f} on {CPUS} CPUs)")
PY
