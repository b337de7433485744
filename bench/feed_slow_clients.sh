#!/usr/bin/env bash
# Stream clients that never read, and what everybody else sees meanwhile.
# The simulated service pushes RATE updates per second (spread over the
# subscribed symbols); two live readers stream QRVX and ZVKR from the feed
# server while /quoteData snapshots are asked one after the other. The
# baseline is the same run without never-reading clients; then STALLED
# clients that never read a byte stream QRVX (bench/stream_stall_probe.cpp).
# Prints, for both, the longest gap either live reader saw and the slowest
# snapshot answer, their ratios to the baseline, and the goals.
#
#   bash bench/feed_slow_clients.sh [BUILD_DIR] [SECONDS] [STALLED] [RATE]
#
# Traffic stays on loopback; each run ends after SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
SECONDS_PER_RUN=${2:-8}
STALLED=${3:-10}
RATE=${4:-20000}
SERVICE=127.1.0.83
PORT=5199
PROBE="$BUILD/bench/stream_stall_probe"
. bench/feed_bench_common.sh

build_targets stream_stall_probe

start_feed() {
  start_sim "$RATE"
  start_feed_server 127.0.0.1 $PORT
  wait_feed 127.0.0.1 $PORT || { echo "feed server did not come up" >&2; exit 1; }
}

# A fresh service and feed server for each run, so that nothing of one run
# (a client still being dropped) weighs on the next.
run() {
  start_feed
  "$PROBE" 127.0.0.1 $PORT "$1" "$SECONDS_PER_RUN"
  stop_all
}

read -r base_gap base_lines base_probes base_max base_p50 base_bad _ <<<"$(run 0)"
read -r gap lines probes max p50 bad refused <<<"$(run "$STALLED")"

printf "%-28s %11s %12s %8s %13s %13s %10s\n" run max_gap_ms lines/s probes max_probe_ms p50_probe_ms bad_probes
printf "%-28s %11s %12s %8s %13s %13s %10s\n" "no never-reading clients" "$base_gap" "$base_lines" "$base_probes" \
  "$base_max" "$base_p50" "$base_bad"
printf "%-28s %11s %12s %8s %13s %13s %10s\n" "$STALLED never-reading clients" "$gap" "$lines" "$probes" "$max" "$p50" \
  "$bad"
[ "${refused:-0}" = 0 ] || echo "($refused never-reading clients could not connect)"
awk -v g="$gap" -v bg="$base_gap" -v m="$max" -v bm="$base_max" -v n="$STALLED" -v r="$RATE" 'BEGIN {
  printf "%d never-reading clients at %d updates/s: longest reader gap %.0f ms, ratio to baseline %.2f (goal: gap <= 500 ms)\n", n, r, g, (bg > 0 ? g / bg : 0)
  printf "%d never-reading clients at %d updates/s: slowest /quoteData %.0f ms, ratio to baseline %.2f (goal: <= 1000 ms)\n", n, r, m, (bm > 0 ? m / bm : 0)
}'
