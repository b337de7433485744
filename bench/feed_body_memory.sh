#!/usr/bin/env bash
# Requests that announce a body and send none: COUNT connections each send a
# /quoteData request with "Content-Length: 1048576" and the end of the head,
# then nothing, and are held for 3 s (the server gives a request 10 s). The
# baseline in the same run is COUNT connections that send the same request
# line and a header line without the announcement and hold the same way.
# Prints the feed server's resident memory before and while each round holds
# its connections, what each round added and the ratio.
#
#   bash bench/feed_body_memory.sh [BUILD_DIR] [COUNT] [FEED_PROGRAM]
#
# FEED_PROGRAM defaults to BUILD_DIR's QuorvexFeedHttpServer (give another
# build's program to compare). Needs root (the simulated service binds port
# 443); traffic stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
COUNT=${2:-2000}
FEED_PROGRAM=${3:-$BUILD/feedserver/QuorvexFeedHttpServer}
SERVICE=127.1.0.92
LISTEN=127.0.0.1
PORT=5213
. bench/feed_bench_common.sh

build_targets held_requests

# The script's clients hold thousands of descriptors.
ulimit -n "$(ulimit -Hn)"

start_sim 10
start_feed_server $LISTEN $PORT "$WORK/feed.err"
wait_feed $LISTEN $PORT || true

echo "feed program: $FEED_PROGRAM"
echo "$COUNT connections per round, each held 3 s"
"$BUILD/bench/held_requests" $LISTEN $PORT $FEED_PID "$COUNT" | tee "$WORK/figures.txt"
awk -v count="$COUNT" '$1 == "announced_body_added_mib" {
       printf "goal: %d connections announcing a 1 MiB body add less than 50 MiB: %s\n", count, ($2 < 50) ? "met" : "not met" }' \
  "$WORK/figures.txt"
