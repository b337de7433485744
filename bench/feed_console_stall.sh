#!/usr/bin/env bash
# A console that stops reading: the feed server with its standard output into
# a pipe that nobody reads (a fifo this script holds open and never reads) is
# asked for COUNT /quoteData in a row, then a new stream is opened; then wrk
# floods it with /quoteData for FLOOD_SECONDS so that far more log lines come
# than the pipe and the log's queue hold, and the series is asked again.
# Finally the pipe is read, where the count of dropped log lines shows. The
# baseline in the same run is the same series on a feed server whose output
# goes to /dev/null (a console that always reads). Prints answers, latency,
# the new stream's lines and the server's resident memory at each step.
#
#   bash bench/feed_console_stall.sh [BUILD_DIR] [COUNT] [FLOOD_SECONDS] [FEED_PROGRAM]
#
# FEED_PROGRAM defaults to BUILD_DIR's QuorvexFeedHttpServer (give another
# build's program to compare). Needs root (the simulated service binds port
# 443) and wrk; traffic stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
COUNT=${2:-1500}
FLOOD_SECONDS=${3:-10}
FEED_PROGRAM=${4:-$BUILD/feedserver/QuorvexFeedHttpServer}
SERVICE=127.1.0.93
LISTEN=127.0.0.1
BASE_PORT=5211
PORT=5212
QUOTE_PATH="/quoteData?symbol=QRVX&field=1"
STREAM_PATH="/quoteStream?symbol=QRVX"
. bench/feed_bench_common.sh

build_targets request_series

start_sim 10
echo "feed program: $FEED_PROGRAM"

echo "== baseline: standard output into /dev/null"
start_feed_server $LISTEN $BASE_PORT
wait_feed $LISTEN $BASE_PORT || true
"$BUILD/bench/request_series" $LISTEN $BASE_PORT $FEED_PID "$COUNT" "$QUOTE_PATH" "$STREAM_PATH" |
  sed 's/^/baseline_/' | tee "$WORK/baseline.txt"
kill "$FEED_PID"

echo "== standard output into a pipe that nobody reads"
mkfifo "$WORK/console"
exec 3<>"$WORK/console"  # keeps the pipe open; nothing reads it until the end
start_feed_server $LISTEN $PORT "$WORK/feed.err" "$WORK/console"
wait_feed $LISTEN $PORT || true
"$BUILD/bench/request_series" $LISTEN $PORT $FEED_PID "$COUNT" "$QUOTE_PATH" "$STREAM_PATH" |
  sed 's/^/unread_/' | tee "$WORK/unread.txt"

echo "== wrk floods it with /quoteData for ${FLOOD_SECONDS}s, then the series again"
wrk -t 2 -c 16 -d "${FLOOD_SECONDS}s" --timeout 5s "http://$LISTEN:$PORT$QUOTE_PATH" >"$WORK/wrk.txt" 2>&1 || true
awk '/requests in/ { print "flood_requests " $1 }' "$WORK/wrk.txt"
echo "server_rss_kib_after_flood $(rss_kib "$FEED_PID")"
"$BUILD/bench/request_series" $LISTEN $PORT $FEED_PID "$COUNT" "$QUOTE_PATH" "$STREAM_PATH" |
  sed 's/^/after_flood_/' | tee "$WORK/after_flood.txt"

echo "== the pipe is read for 3 s"
timeout 3 cat <&3 >"$WORK/console.out" || true
echo "log_bytes_read $(wc -c <"$WORK/console.out")"
echo "log_drop_count_lines $(grep -c '^\[log\] lines dropped' "$WORK/console.out" || true)"
grep '^\[log\] lines dropped' "$WORK/console.out" | tail -3 || true
echo "server_rss_kib_at_end $(rss_kib "$FEED_PID")"

cat "$WORK/baseline.txt" "$WORK/unread.txt" "$WORK/after_flood.txt" | awk -v count="$COUNT" '
  { v[$1] = $2 }
  END {
    if (v["baseline_request_p50_ms"] > 0 && v["unread_request_p50_ms"] > 0)
      printf "p50_ratio_unread_to_baseline %.2f\n", v["unread_request_p50_ms"] / v["baseline_request_p50_ms"]
    met = v["unread_requests_answered"] == count && v["after_flood_requests_answered"] == count
    printf "goal: %d /quoteData in a row all answered with the output into an unread pipe (before and after the flood): %s\n",
      count, met ? "met" : "not met"
    printf "goal: a new stream streams: %s\n",
      (v["unread_new_stream_lines_in_3s"] > 0 && v["after_flood_new_stream_lines_in_3s"] > 0) ? "met" : "not met"
  }'
