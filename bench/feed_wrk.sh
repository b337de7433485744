#!/usr/bin/env bash
# Load test of the feed server's quote snapshots, beside a plain baseline in
# the same run: wrk against "/quoteData" of QuorvexFeedHttpServer (logged in
# to the simulated service, which answers at once) and against dlib's own
# HTTP server answering one fixed line. Prints requests per second and
# latency percentiles of both and their ratio.
#
#   bash bench/feed_wrk.sh [BUILD_DIR] [SECONDS] [CONNECTIONS...]
#
# Every request is one connection (HTTP/1.0 answers end with the connection),
# so both servers are asked with "Connection: close". wrk counts every answer
# whose body ends with the connection (HTTP/1.0, no Content-Length) as a
# "read" socket error as well; those answers are complete and counted in
# req/s. Traffic stays on loopback and each run ends after SECONDS.
#
# After such an answer wrk opens a second connection and drops it unused, so
# a server whose answers end with the connection serves two connections per
# answer, the dlib baseline with its Content-Length one. A second baseline,
# dlib's stream server sending the fixed line as the feed server sends its
# answers (no Content-Length, ended by the close), asks the same of the
# client as the feed server; its ratio is printed as well.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
SECONDS_PER_RUN=${2:-10}
shift $(( $# > 2 ? 2 : $# )) || true
CONNECTION_COUNTS=${*:-"1 3 16"}
SERVICE=127.1.0.79
FEED_PORT=5190
BASE_PORT=5191
CLOSE_BASE_PORT=5192
PATH_QUOTE="/quoteData?symbol=QRVX&field=1"
. bench/feed_bench_common.sh

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
build_targets dlib_fixed_line_server

start_sim 0
start_feed_server 127.0.0.1 $FEED_PORT "$WORK/feed.err"
"$BUILD/bench/dlib_fixed_line_server" 127.0.0.1 $BASE_PORT >"$WORK/base.log" 2>&1 & PIDS+=($!)
"$BUILD/bench/dlib_fixed_line_server" 127.0.0.1 $CLOSE_BASE_PORT close >"$WORK/close_base.log" 2>&1 & PIDS+=($!)
wait_feed 127.0.0.1 $FEED_PORT || true

# wrk's summary -> "rps p50 p90 p99" (latencies in ms)
measure() {
  local url=$1 connections=$2
  wrk -t "$(( connections < 4 ? connections : 4 ))" -c "$connections" -d "${SECONDS_PER_RUN}s" --latency \
      -H "Connection: close" "$url" >"$WORK/wrk.txt"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +90%/ { p90 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx|Socket errors/ { errors = errors " [" $0 "]" }
    END { printf "%s %s %s %s%s\n", rps, p50, p90, p99, errors }' "$WORK/wrk.txt"
}

printf "%-6s %-22s %10s %9s %9s %9s\n" conns server req/s p50_ms p90_ms p99_ms
for c in $CONNECTION_COUNTS; do
  read -r frps f50 f90 f99 ferr <<<"$(measure "http://127.0.0.1:$FEED_PORT$PATH_QUOTE" "$c")"
  read -r brps b50 b90 b99 berr <<<"$(measure "http://127.0.0.1:$BASE_PORT/" "$c")"
  read -r crps c50 c90 c99 cerr <<<"$(measure "http://127.0.0.1:$CLOSE_BASE_PORT/" "$c")"
  printf "%-6s %-22s %10s %9s %9s %9s %s\n" "$c" "feed /quoteData" "$frps" "$f50" "$f90" "$f99" "${ferr:-}"
  printf "%-6s %-22s %10s %9s %9s %9s %s\n" "$c" "dlib fixed line" "$brps" "$b50" "$b90" "$b99" "${berr:-}"
  printf "%-6s %-22s %10s %9s %9s %9s %s\n" "$c" "dlib line, close-ended" "$crps" "$c50" "$c90" "$c99" "${cerr:-}"
  awk -v f="$frps" -v b="$brps" -v c="$c" 'BEGIN { printf "%-6s ratio feed/baseline: %.2f (goal >= 0.60)\n", c, (b > 0 ? f / b : 0) }'
  awk -v f="$frps" -v b="$crps" -v c="$c" 'BEGIN { printf "%-6s ratio feed/close-ended baseline: %.2f\n", c, (b > 0 ? f / b : 0) }'
done
