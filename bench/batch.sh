#!/usr/bin/env bash
# The native batch runner: 100 images of 6000 x 4000 against the fake keyword
# server answering after 200 ms. Prints wall time, most requests in flight,
# preparation time per image, peak memory and the goal checks (wall time at
# most 1.1x the preparations' sum plus one server latency, peak memory under
# 200 MiB), on 2 cores and on all of them (taskset).
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/bench_batch
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
cpus=$(nproc)
for cores in 2 "$cpus"; do
  [ "$cores" -le "$cpus" ] || continue
  echo "-- on $cores cores"
  taskset -c "0-$((cores - 1))" "$bin" build/bench_fixtures/batch
  [ "$cores" = "$cpus" ] && break
done
