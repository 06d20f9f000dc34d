#!/usr/bin/env bash
# The native batch runner: 100 images of 6000 x 4000 against the fake keyword
# server answering after 200 ms. Prints wall time, most requests in flight,
# preparation time per image, peak memory and the goal check (wall time
# within 10% of the preparations' sum plus one server latency).
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/bench_batch
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
"$bin" build/bench_fixtures/batch
