#!/usr/bin/env bash
# Paging 100,000 catalogue rows: load_from_sqlite (bench_catalogue) against the
# same SELECT run by the sqlite3 tool on the same rows. Prints each page's
# times and the ratio (goal: at most 1.5x the bare engine).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/bench_catalogue
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin" --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null

rows=100000
pagesize=100
repeats=30
{
  # The schema of src/services/sqlite_service.cpp and the rows of bench/catalogue.cpp.
  cat <<SQL
CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY AUTOINCREMENT, file TEXT NOT NULL, filepath TEXT NOT NULL UNIQUE, imagewidth INTEGER, imageheight INTEGER, mimetype TEXT, filetype TEXT, keywords TEXT, title TEXT, description TEXT, usercomment TEXT, iskeywords INTEGER DEFAULT 1, enorcn INTEGER DEFAULT 0, isgetty INTEGER DEFAULT 0, isdone INTEGER DEFAULT 0, isselected INTEGER DEFAULT 0, method INTEGER DEFAULT null);
CREATE INDEX IF NOT EXISTS idx_isdone ON files(isdone);
CREATE INDEX IF NOT EXISTS idx_isgetty ON files(isgetty);
CREATE INDEX IF NOT EXISTS idx_iskeywords ON files(iskeywords);
CREATE INDEX IF NOT EXISTS idx_isselected ON files(isselected);
CREATE INDEX IF NOT EXISTS idx_enorcn ON files(enorcn);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows),
  named(i, name) AS (SELECT i, printf('%s%05d.jpg', CASE i % 3 WHEN 0 THEN 'IMG_' WHEN 1 THEN 'img_' ELSE 'Photo_' END, (i * 7919) % $rows) FROM n)
INSERT INTO files (file, filepath, imagewidth, imageheight, mimetype, filetype, keywords, title, description, usercomment, iskeywords, enorcn, isgetty, isdone, isselected, method)
  SELECT name, '/photos/' || i || '/' || name, 6000, 4000, 'image/jpeg', 'JPG', 'sky,sea,beach,sunset,travel',
         'A title of row ' || i, 'A description of row ' || i, NULL, 1, 0, 0, i % 2, 0,
         CASE WHEN i % 2 = 1 THEN 0 ELSE NULL END
  FROM named;
.output /dev/null
.timer on
SQL
  for page in 1 $((rows / pagesize / 2)) $((rows / pagesize)); do
    for _ in $(seq $repeats); do
      echo "SELECT * FROM files ORDER BY LOWER(file) ASC, id ASC LIMIT $pagesize OFFSET $(((page - 1) * pagesize));"
    done
  done
} > "$work/script.sql"
sqlite3 -batch :memory: < "$work/script.sql" > "$work/cli.txt"

python3 - "$work/ours.json" "$work/cli.txt" "$rows" "$pagesize" "$repeats" <<'PY'
import json, sys
ours_path, cli_path, rows, pagesize, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ours = {}
for b in json.load(open(ours_path))["benchmarks"]:
    page = int(b["name"].split("page:")[1].split("/")[0])
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
    ours[page] = b["real_time"] * unit
times = [float(line.split()[3]) for line in open(cli_path) if line.startswith("Run Time:")]
times = times[-3 * repeats:]  # the page queries (the setup statements come first)
pages = [1, rows // pagesize // 2, rows // pagesize]
worst = 0.0
print(f"{'page':>6} {'load_from_sqlite':>18} {'sqlite3 tool':>14} {'ratio':>7}")
for k, page in enumerate(pages):
    chunk = sorted(times[k * repeats:(k + 1) * repeats])
    cli = chunk[len(chunk) // 2]
    ratio = ours[page] / cli if cli > 0 else float("inf")
    worst = max(worst, ratio)
    print(f"{page:>6} {ours[page] * 1e3:>15.2f} ms {cli * 1e3:>11.2f} ms {ratio:>6.2f}x")
print(f"worst ratio {worst:.2f}x (goal: at most 1.50x)")
PY
