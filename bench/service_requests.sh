#!/usr/bin/env bash
# What one service request costs on loopback HTTPS against the fake service:
# on the kept connection (how the service client sends; a second send of a
# request is refused, so the connection can stay) against a fresh TLS
# connection per request (the other way never to send a request twice).
# Run after scripts/build (scripts/bench does both).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bin/bench_service_requests
[ -x "$bench" ] || { echo "build first: $bench is missing" >&2; exit 1; }
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, os, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]
        if b.get("aggregate_name") == "median"}
kept, fresh = runs["BM_BalanceOnKeptConnection"], runs["BM_BalanceOnFreshConnection"]
print(f"balance request, median of 5: kept connection {kept:.0f} us, fresh TLS connection {fresh:.0f} us")
print(f"a fresh connection per request costs {fresh - kept:.0f} us more per request ({fresh / kept:.1f} x)")
print(f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
'
