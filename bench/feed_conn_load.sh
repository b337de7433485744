#!/usr/bin/env bash
# Many connections at once on the feed server: READERS quote-stream clients
# and IDLE connections that send nothing (each reopened as soon as the server
# closes it), while one /quoteData request at a time is timed. The baseline
# in the same run is the same /quoteData probe on the feed server with no
# other client. Prints the server's thread count and resident memory alone
# and under load, per stream client, and the probe's answers and latency
# under load beside the baseline.
#
#   bash bench/feed_conn_load.sh [BUILD_DIR] [READERS] [IDLE] [UPDATES_PER_SECOND] [PROBE_SECONDS] [FEED_PROGRAM]
#
# FEED_PROGRAM defaults to BUILD_DIR's QuorvexFeedHttpServer (give another
# build's program to compare). PROBE_SECONDS (default 12) spans more than the
# time a silent connection is held before it is dropped. Needs root (the
# simulated service binds port 443); traffic stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
READERS=${2:-5000}
IDLE=${3:-1000}
RATE=${4:-10}
PROBE_SECONDS=${5:-12}
FEED_PROGRAM=${6:-$BUILD/feedserver/QuorvexFeedHttpServer}
SERVICE=127.1.77.1
LISTEN=127.1.77.2
PORT=5077
STREAM_PATH="/quoteStream?symbol=QRVX"
PROBE_PATH="/quoteData?symbol=QRVX&field=1"
. bench/feed_bench_common.sh

build_targets conn_load_clients

# The feed server and this script's clients each hold thousands of descriptors.
ulimit -n "$(ulimit -Hn)"

start_sim "$RATE"
start_feed_server $LISTEN $PORT "$WORK/feed.err"
wait_feed $LISTEN $PORT || true

echo "feed program: $FEED_PROGRAM"
echo "$READERS stream readers of QRVX at $RATE updates/s, $IDLE idle connections, probes for ${PROBE_SECONDS}s"
"$BUILD/bench/conn_load_clients" $LISTEN $PORT $FEED_PID "$READERS" "$IDLE" "$PROBE_SECONDS" \
  "$STREAM_PATH" "$PROBE_PATH" | tee "$WORK/figures.txt"
awk '$1 == "loaded_probe_max_ms" { printf "goal: /quoteData answered within 1000 ms under load: %s\n",
       ($2 >= 0 && $2 <= 1000) ? "met" : "not met" }
     $1 == "loaded_probe_unanswered" && $2 > 0 { print "  (" $2 " probes got no answer within 10 s)" }' \
  "$WORK/figures.txt"
