#!/usr/bin/env bash
# Upload-image preparation against ImageMagick and vipsthumbnail on the same
# files: per-stage timings of ours (Google Benchmark), then wall time and peak
# memory of one whole preparation per tool (best of several runs), and the
# ratios. Goal for 24 MP: at most 1/3 of ImageMagick's wall time and at most
# 1.5x vipsthumbnail's (which shrinks JPEGs on load and so does less work).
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
import os, subprocess, sys, tempfile, time

bench, files = sys.argv[1], sys.argv[2:]
out_dir = tempfile.mkdtemp(prefix="upload_bench_")
RUNS = int(os.environ.get("UPLOAD_BENCH_RUNS", "5"))

def measure(argv):
    """Best wall time (s) and largest peak RSS (MiB) over RUNS runs."""
    best, peak = float("inf"), 0.0
    for _ in range(RUNS):
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise SystemExit(f"{argv[0]} failed: {child.stderr.read().decode()}")
        best = min(best, wall)
        peak = max(peak, usage.ru_maxrss / 1024.0)
    return best, peak

rows = []
print(f"{'file':28} {'ours ms':>9} {'MiB':>6} {'convert ms':>11} {'MiB':>6} {'vips ms':>9} {'MiB':>6}"
      f" {'ours/convert':>13} {'ours/vips':>10}")
for path in files:
    name = os.path.basename(path)
    ours = measure([bench, "--once", path])
    magick = measure(["convert", path, "-filter", "Lanczos", "-resize", "384x384", "-quality", "75",
                      os.path.join(out_dir, "convert.jpg")])
    vips = measure(["vipsthumbnail", path, "--size", "384x384",
                    "-o", os.path.join(out_dir, "vips.jpg") + "[Q=75]"])
    print(f"{name:28} {ours[0]*1000:9.1f} {ours[1]:6.1f} {magick[0]*1000:11.1f} {magick[1]:6.1f}"
          f" {vips[0]*1000:9.1f} {vips[1]:6.1f} {ours[0]/magick[0]:13.2f} {ours[0]/vips[0]:10.2f}")
    if "24mp" in name:
        goal_magick = ours[0] <= magick[0] / 3
        goal_vips = ours[0] <= vips[0] * 1.5
        rows.append(f"24 MP goals: <= 1/3 of convert: {'met' if goal_magick else 'NOT met'}"
                    f" ({ours[0]/magick[0]:.2f}); <= 1.5x vipsthumbnail: {'met' if goal_vips else 'NOT met'}"
                    f" ({ours[0]/vips[0]:.2f})")
for row in rows:
    print(row)
print(f"(best of {RUNS} runs each; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
PY
