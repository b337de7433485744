#!/usr/bin/env bash
# One busy symbol and everybody else: FEW and then MANY stream readers of
# QRVX, which the simulated service updates RATE times a second, while
# /quoteData of another symbol (ZVKR) is asked one request at a time and
# timed (bench/conn_load_clients.cpp). Each run has a fresh service and feed
# server. Prints, for both runs, the snapshot latencies (p50, p90, p99, max)
# beside the same probe on the idle server, and the CPU time that the feed
# server's receiving thread spent per update delivered; then the ratio of
# that cost at MANY readers to the cost at FEW (the baseline), and the load
# average of the machine beside each run (the figures move with it).
#
#   bash bench/feed_busy_symbol.sh [BUILD_DIR] [FEW] [MANY] [RATE] [PROBE_SECONDS] [FEED_PROGRAM]
#
# FEED_PROGRAM defaults to BUILD_DIR's QuorvexFeedHttpServer (give another
# build's program to compare). Needs root (the simulated service binds port
# 443); traffic stays on loopback and each run ends after PROBE_SECONDS and
# at most 30 s of connecting.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
FEW=${2:-10}
MANY=${3:-500}
RATE=${4:-10000}
PROBE_SECONDS=${5:-10}
FEED_PROGRAM=${6:-$BUILD/feedserver/QuorvexFeedHttpServer}
SERVICE=127.1.77.5
LISTEN=127.1.77.6
PORT=5079
STREAM_PATH="/quoteStream?symbol=QRVX"
PROBE_PATH="/quoteData?symbol=ZVKR&field=1"
. bench/feed_bench_common.sh

build_targets conn_load_clients
ulimit -n "$(ulimit -Hn)"

load_average() { cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/'; }

# Runs $1 readers against a fresh service and feed server; the figures go
# to $WORK/figures.$1.
run() {
  start_sim "$RATE"
  start_feed_server $LISTEN $PORT "$WORK/feed.err"
  wait_feed $LISTEN $PORT || { echo "feed server did not come up" >&2; exit 1; }
  local before
  before=$(load_average)
  "$BUILD/bench/conn_load_clients" $LISTEN $PORT $FEED_PID "$1" 0 "$PROBE_SECONDS" "$STREAM_PATH" "$PROBE_PATH" \
    >"$WORK/figures.$1"
  echo "load_average_before $before" >>"$WORK/figures.$1"
  echo "load_average_after $(load_average)" >>"$WORK/figures.$1"
  stop_all
}

figure() { awk -v k="$2" '$1 == k { print $2 }' "$WORK/figures.$1"; }

echo "feed program: $FEED_PROGRAM"
echo "stream readers of QRVX at $RATE updates/s; /quoteData of ZVKR probed for ${PROBE_SECONDS}s"
run "$FEW"
run "$MANY"

printf "%-18s %8s %9s %8s %8s %8s %8s %10s %9s %11s %9s  %s\n" run streaming probes p50_ms p90_ms p99_ms max_ms \
  rcv_cpu_ms updates us/update lost_probe "load average before / after"
for n in "$FEW" "$MANY"; do
  printf "%-18s %8s %9s %8s %8s %8s %8s %10s %9s %11s %9s  %s / %s\n" "$n readers" \
    "$(figure "$n" readers_streaming)" "$(figure "$n" loaded_probe_answered)" \
    "$(figure "$n" loaded_probe_p50_ms)" "$(figure "$n" loaded_probe_p90_ms)" "$(figure "$n" loaded_probe_p99_ms)" \
    "$(figure "$n" loaded_probe_max_ms)" "$(figure "$n" receiving_thread_cpu_ms)" \
    "$(figure "$n" reader_most_lines_in_window)" \
    "$(awk -v c="$(figure "$n" receiving_thread_cpu_ms)" -v u="$(figure "$n" reader_most_lines_in_window)" \
        'BEGIN { if (c == "" || u <= 0) print "-"; else printf "%.2f", 1000 * c / u }')" \
    "$(figure "$n" loaded_probe_unanswered)" \
    "$(figure "$n" load_average_before)" "$(figure "$n" load_average_after)"
done
printf "%-18s %8s %9s %8s %8s %8s %8s\n" "idle server" - "$(figure "$MANY" baseline_probe_answered)" \
  "$(figure "$MANY" baseline_probe_p50_ms)" "$(figure "$MANY" baseline_probe_p90_ms)" \
  "$(figure "$MANY" baseline_probe_p99_ms)" "$(figure "$MANY" baseline_probe_max_ms)"

awk -v fc="$(figure "$FEW" receiving_thread_cpu_ms)" -v fu="$(figure "$FEW" reader_most_lines_in_window)" \
    -v mc="$(figure "$MANY" receiving_thread_cpu_ms)" -v mu="$(figure "$MANY" reader_most_lines_in_window)" \
    -v max="$(figure "$MANY" loaded_probe_max_ms)" -v lost="$(figure "$MANY" loaded_probe_unanswered)" \
    -v few="$FEW" -v many="$MANY" 'BEGIN {
  if (fc == "" || mc == "" || fu <= 0 || mu <= 0) { print "receiving thread not found or no update delivered"; exit }
  f = 1000 * fc / fu; m = 1000 * mc / mu
  printf "receiving thread CPU per update: %.2f us at %d readers, %.2f us at %d readers: ratio %.2f (goal <= 2.00)\n", m, many, f, few, m / f
  printf "/quoteData of another symbol at %d readers: max %.1f ms, %d unanswered (goal: every one within 200 ms)\n", many, max, lost
}'
