#!/usr/bin/env bash
# The folder view in the real window against the native import: 10,000
# distinct tagged JPEGs (the fixture of bench/import.sh, ten times larger),
# page cache warm. On all cores and on 2 (taskset, the X server and WebKit's
# processes included), in turn within one run:
#   - the test host (page_test_host): `get_iptc` over the folder's files,
#     posted to the real command, timed from the request to the reply;
#   - the window (bench_window under xvfb-run): "Open Folder" clicked with the
#     dialog answering the folder at once, timed from the click to
#     "processing-complete" at the page's listener and to the first drawn rows
#     (the first frame with the new table and without the mask).
# Goals: the first rows within 2x the test host's get_iptc time, the
# window's import end within 1.5x on all cores and within 2x on 2 (where
# the web process shares them with the import). The first import of each
# window is a warm-up; medians of the rest. WINDOW_BENCH_FOLDER names
# another folder to measure instead of the fixture.
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_import
for program in "$bench" build/bin/bench_window build/bin/page_test_host; do
  [ -x "$program" ] || { echo "build first: $program is missing" >&2; exit 1; }
done
fixtures=build/bench_fixtures/window

source bench/lib/image_folders.sh

folder=${WINDOW_BENCH_FOLDER:-}
if [ -z "$folder" ]; then
  echo "writing fixtures into $fixtures (once) ..."
  make_distinct_folder "$fixtures/distinct" 10000
  folder=$fixtures/distinct
fi

python3 - build/bin/bench_window build/bin/page_test_host "$folder" <<'PY'
import json, os, re, statistics, subprocess, sys, tempfile, time, urllib.request

window, host, folder = sys.argv[1:4]
folder = os.path.abspath(folder)
ROUNDS = int(os.environ.get("WINDOW_BENCH_ROUNDS", "2"))
IMPORTS = int(os.environ.get("WINDOW_BENCH_IMPORTS", "3"))  # measured per round, after one warm-up
CPUS = os.cpu_count()
CORES = [CPUS] + ([2] if CPUS > 2 else [])

def pinned(cores, argv):
    return ["taskset", "-c", f"0-{cores - 1}"] + argv

def post(port, command, args):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/__host/invoke/{command}",
                                     data=json.dumps(args).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as reply:
        envelope = json.loads(reply.read())
    if "ok" not in envelope:
        raise SystemExit(f"{command} failed on the test host: {envelope}")
    return envelope["ok"]

def cpu_seconds(pid):
    """User and system CPU time of the process `pid`, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def host_imports(cores, count):
    """(wall, CPU) seconds of `count` get_iptc calls on a fresh test host, after one warm-up."""
    with tempfile.TemporaryDirectory() as data:
        child = subprocess.Popen(pinned(cores, [host, "--app-data", data]), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        try:
            port = None
            for line in child.stdout:
                found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
                if found:
                    port = int(found.group(1))
                    break
            if port is None:
                raise SystemExit("page_test_host did not start")
            files = post(port, "reload_folder", {"folderPath": folder})["imageFiles"]
            times = []
            for i in range(count + 1):
                start, cpu = time.perf_counter(), cpu_seconds(child.pid)
                reply = post(port, "get_iptc", {"filePaths": files})
                if i > 0:
                    times.append((time.perf_counter() - start, cpu_seconds(child.pid) - cpu))
                if reply.get("processed") != len(files):
                    raise SystemExit(f"get_iptc imported {reply.get('processed')} of {len(files)}")
            return times, len(files)
        finally:
            child.terminate()
            child.wait()

LINE = re.compile(r"window import (\d+): called_ms ([\d.-]+) replied_ms ([\d.-]+) complete_ms ([\d.-]+) first_row_ms ([\d.-]+) mask_hidden_ms ([\d.-]+)"
                  r" cpu_ms ([\d.-]+) web_cpu_ms ([\d.-]+) events (\d+) total (-?\d+) shown (.*)")

def window_imports(cores, count):
    """(complete, first row, mask gone, native CPU, page CPU, get_iptc called, get_iptc replied) in
    seconds of `count` imports in a fresh window, after one warm-up."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/runtime",
                   GTK_USE_PORTAL="0", NO_AT_BRIDGE="1", GDK_BACKEND="x11", LIBGL_ALWAYS_SOFTWARE="1")
        os.makedirs(f"{home}/runtime", mode=0o700)
        if os.getuid() == 0:  # WebKit's sandbox cannot be set up as root
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        argv = pinned(cores, ["xvfb-run", "-a", "-s", "-screen 0 1920x1200x24 -nolisten tcp",
                              "dbus-run-session", "--", window, folder, str(count + 1)])
        run = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=1200)
    results = []
    for line in run.stdout.splitlines():
        found = LINE.match(line)
        if not found:
            continue
        n, figures = int(found.group(1)), [float(x) / 1000 for x in found.group(4, 5, 6, 7, 8, 2, 3)]
        events, total, shown = int(found.group(9)), int(found.group(10)), json.loads(found.group(11))
        if events != total or shown != str(total):
            raise SystemExit(f"window import {n}: {events} progress events of {total}, the mask showed {shown}")
        if n > 1:
            results.append(tuple(figures))
    if run.returncode != 0 or len(results) != count:
        raise SystemExit(f"bench_window failed ({run.returncode}): {run.stdout[-2000:]}")
    return results

names = [n for n in os.listdir(folder) if n.endswith(".jpg")]
for name in names:  # warm the page cache
    with open(os.path.join(folder, name), "rb") as f:
        f.read()

rows = []
for cores in CORES:
    hosts, windows = [], []
    for _ in range(ROUNDS):
        times, files = host_imports(cores, IMPORTS)
        hosts += times
        windows += window_imports(cores, IMPORTS)
    med = statistics.median
    rows.append((cores, files, med(h[0] for h in hosts), med(h[1] for h in hosts),
                 *(med(w[i] for w in windows) for i in range(5)), med(w[6] - w[5] for w in windows),
                 med(w[5] for w in windows)))

print("test host: get_iptc posted to page_test_host, request to reply; window: click on Open Folder to"
      " \"processing-complete\" at the page's listener, to the first drawn row, to the mask gone;"
      " CPU: the test host's, the window's native process and WebKit's web process (page, painting);"
      " the window's get_iptc: from the page's call to its reply; listed: from the click to that call")
print(f"{'files':>6} {'cores':>5} | {'host ms':>7} {'cpu ms':>6} | {'complete ms':>11} {'first row ms':>12}"
      f" {'mask gone ms':>12} {'cpu ms':>6} {'web cpu ms':>10} {'get_iptc ms':>11} {'listed ms':>9} |"
      f" {'complete/host':>13} {'first row/host':>14}")
for cores, files, host_s, host_cpu, complete, first_row, mask_gone, cpu, web_cpu, call, listed in rows:
    print(f"{files:6} {cores:5} | {host_s*1000:7.0f} {host_cpu*1000:6.0f} | {complete*1000:11.0f}"
          f" {first_row*1000:12.0f} {mask_gone*1000:12.0f} {cpu*1000:6.0f} {web_cpu*1000:10.0f}"
          f" {call*1000:11.0f} {listed*1000:9.0f} | {complete/host_s:13.2f} {first_row/host_s:14.2f}")
for cores, files, host_s, host_cpu, complete, first_row, mask_gone, cpu, web_cpu, call, listed in rows:
    ratio = first_row / host_s
    print(f"goal: window first rows of {files} files on {cores} cores within 2x the test host's get_iptc:"
          f" {ratio:.2f} ({'met' if ratio <= 2 else 'not met'})")
    ratio, bound = complete / host_s, 1.5 if cores > 2 else 2
    print(f"goal: window import end of {files} files on {cores} cores within {bound:g}x the test host's get_iptc:"
          f" {ratio:.2f} ({'met' if ratio <= bound else 'not met'})")
print(f"(medians of {ROUNDS} rounds of {IMPORTS} imports each, test host and window in turn, warm cache;"
      f" load average {os.getloadavg()[0]:.1f} on {CPUS} CPUs)")
PY
