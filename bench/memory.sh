#!/usr/bin/env bash
# Peak memory of four commands with large inputs, each in a process of its
# own (bench_memory): get_iptc with 1,000,000 paths, save_single_image on a
# PNG with a 10 MiB title (refused: beyond what the reader takes) and with
# about the longest title it writes, save_csv with 1,000,000 rows, and a keyword reply
# of 1,000,000 keywords to get_normal_keywords. Prints each input's size,
# the idle process, the peak over idle and their ratio (for the import also
# the in-memory catalogue's own growth, which is part of the peak), and a
# goal line per command (the peak over idle at most 10x the input).
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/bench_memory
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for case in get_iptc save_single_image save_single_image_largest save_csv keyword_reply; do
  "$bin" "$case" "$work/$case" || { echo "$case: the run failed" >&2; status=1; }
done
exit $status
