#!/usr/bin/env bash
# The native batch runner: 100 images of 6000 x 4000, then 4 of 50 MP and 4 of
# 100 MP, against the fake keyword server answering after 200 ms. Prints wall
# time, most requests in flight, preparation time per image, peak memory and
# the goal checks (wall time at most 1.1x the preparations' sum plus one
# server latency, peak memory under 200 MiB), on 2 cores and on all of them
# (taskset).
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/bench_batch
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
cpus=$(nproc)
shapes=("batch" "batch_4x50mp 4 8688 5792" "batch_4x100mp 4 17376 5792")
for shape in "${shapes[@]}"; do
  read -r dir args <<<"$shape"
  for cores in 2 "$cpus"; do
    [ "$cores" -le "$cpus" ] || continue
    echo "-- $dir on $cores cores"
    # shellcheck disable=SC2086  # the shape's count, width and height
    taskset -c "0-$((cores - 1))" "$bin" "build/bench_fixtures/$dir" $args
    [ "$cores" = "$cpus" ] && break
  done
done
