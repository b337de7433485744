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
FEED=${6:-$BUILD/feedserver/QuorvexFeedHttpServer}
SERVICE=127.1.77.1
LISTEN=127.1.77.2
PORT=5077
KEY=00112233445566778899AABBCCDDEEFF
STREAM_PATH="/quoteStream?symbol=QRVX"
PROBE_PATH="/quoteData?symbol=QRVX&field=1"

cmake --build "$BUILD" --target QuorvexSimService QuorvexFeedHttpServer conn_load_clients >/dev/null
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The feed server and this script's clients each hold thousands of descriptors.
ulimit -n "$(ulimit -Hn)"

"$BUILD/sim/QuorvexSimService" $SERVICE bench benchpw $KEY "$RATE" >"$WORK/sim.log" 2>&1 & PIDS+=($!)
sleep 0.5
"$FEED" $LISTEN $PORT $SERVICE $KEY bench benchpw 1 >/dev/null 2>"$WORK/feed.err" &
FEED_PID=$!
PIDS+=($FEED_PID)
for _ in $(seq 100); do
  case "$(curl -s --max-time 2 "http://$LISTEN:$PORT$PROBE_PATH" || true)" in QRVX,1,*) break ;; esac
  sleep 0.1
done

echo "feed program: $FEED"
echo "$READERS stream readers of QRVX at $RATE updates/s, $IDLE idle connections, probes for ${PROBE_SECONDS}s"
"$BUILD/bench/conn_load_clients" $LISTEN $PORT $FEED_PID "$READERS" "$IDLE" "$PROBE_SECONDS" \
  "$STREAM_PATH" "$PROBE_PATH" | tee "$WORK/figures.txt"
awk '$1 == "loaded_probe_max_ms" { printf "goal: /quoteData answered within 1000 ms under load: %s\n",
       ($2 >= 0 && $2 <= 1000) ? "met" : "not met" }
     $1 == "loaded_probe_unanswered" && $2 > 0 { print "  (" $2 " probes got no answer within 10 s)" }' \
  "$WORK/figures.txt"
