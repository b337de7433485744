#!/usr/bin/env bash
# What one quote snapshot costs the feed server in thread hand-offs and CPU,
# beside dlib's static HTTP server under the same load, in one run: wrk with
# CONNECTIONS connections, a new connection per request, against
# "/quoteData" of one symbol (the feed server logged in to the simulated
# service, its log going to a file) and against dlib's fixed-line server.
# While wrk runs, `perf stat` counts the context switches and the CPU time of
# the server process (all its threads); both are divided by the requests
# wrk completed. Prints per round and the range over ROUNDS rounds:
# context switches per request, CPU per request (us), requests/s, and the
# ratio of the feed server's requests/s to dlib's.
#
# wrk learns that an answer ended by the close (the feed server's, which has
# no Content-Length) is complete only from that close, and then opens a
# connection it drops unused: such a server serves two connections per
# answer, dlib's static server one. So the connections accepted per request
# are counted too (where perf can count the accept system calls), and a
# second baseline, dlib's stream server answering the fixed line ended by the
# close as the feed server does ("dlib close-ended"), shows what that costs
# without any service round trip.
#
# Both dlib servers leave the close to dlib, whose graceful close wakes its
# timer thread for every connection (about 0.6 context switches per request
# here); the feed server ends its answers with a graceful close of its own on
# the connection's thread and does not. What remains of its switches beyond
# "dlib close-ended" is the service round trip (the connection thread waiting
# for its answer, the library's receiving thread) and the log writer.
#
#   bash bench/feed_context_switches.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [ROUNDS]
#
# FEED_PROGRAM names another feed server binary to measure (for instance one
# built from an earlier commit). The service binds 127.1.0.79:443: run it as
# root, alone or in a network namespace of its own, so that no test run or
# other load script holds that address:
#   unshare -n sh -c 'ip link set lo up && bash bench/feed_context_switches.sh'
# Traffic stays on loopback and each round ends after SECONDS per server.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
SECONDS_PER_RUN=${2:-10}
CONNECTIONS=${3:-64}
ROUNDS=${4:-3}
SERVICE=127.1.0.79
FEED_PORT=5193
BASE_PORT=5194
CLOSE_BASE_PORT=5195
PATH_QUOTE="/quoteData?symbol=QRVX&field=1"
. bench/feed_bench_common.sh

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
PERF=${PERF:-$(command -v perf || true)}
if [ -z "$PERF" ] || ! "$PERF" stat -e context-switches -- true >/dev/null 2>&1; then
  echo "perf is missing or cannot count here. On Debian: apt-get install linux-perf" >&2
  echo "(it installs /usr/bin/perf; as a user other than root also lower" \
       "/proc/sys/kernel/perf_event_paranoid to 0 or less)" >&2
  exit 1
fi
build_targets dlib_fixed_line_server
EVENTS=context-switches,cpu-clock
ACCEPTS=syscalls:sys_enter_accept,syscalls:sys_enter_accept4
"$PERF" stat -e "$ACCEPTS" -- true >/dev/null 2>&1 && EVENTS=$EVENTS,$ACCEPTS

start_sim 0
start_feed_server 127.0.0.1 $FEED_PORT "$WORK/feed.err" "$WORK/feed.log"
"$BUILD/bench/dlib_fixed_line_server" 127.0.0.1 $BASE_PORT >"$WORK/base.log" 2>&1 & PIDS+=($!)
BASE_PID=$!
"$BUILD/bench/dlib_fixed_line_server" 127.0.0.1 $CLOSE_BASE_PORT close >"$WORK/close_base.log" 2>&1 & PIDS+=($!)
CLOSE_BASE_PID=$!
wait_feed 127.0.0.1 $FEED_PORT || { echo "the feed server does not answer quotes" >&2; exit 1; }

# One measured wrk run of SECONDS against URL $1 while perf counts process
# $2 -> "requests rps switches_per_request cpu_us_per_request
# connections_per_request" (the last "-" when accepts are not counted).
measure() {
  local url=$1 pid=$2
  wrk -t 2 -c "$CONNECTIONS" -d 1s -H "Connection: close" "$url" >/dev/null  # warm-up
  "$PERF" stat -x, -e "$EVENTS" -p "$pid" -o "$WORK/perf.txt" &
  local perf_pid=$!
  sleep 0.2
  wrk -t 4 -c "$CONNECTIONS" -d "${SECONDS_PER_RUN}s" -H "Connection: close" "$url" >"$WORK/wrk.txt"
  kill -INT $perf_pid
  wait $perf_pid || true
  local requests rps
  requests=$(awk '/requests in/ { print $1 }' "$WORK/wrk.txt")
  rps=$(awk '$1 == "Requests/sec:" { printf "%.0f", $2 }' "$WORK/wrk.txt")
  # perf -x, lines: value,unit,event,...
  awk -F, -v requests="${requests:-0}" -v rps="${rps:-0}" '
    $3 ~ /^context-switches/ { switches = $1 }
    $3 ~ /^cpu-clock/ { cpu_ms = $1 }
    $3 ~ /^syscalls:sys_enter_accept/ { accepts += $1; counted = 1 }
    END {
      if (requests <= 0) { print "0 0 0 0 -"; exit }
      printf "%d %d %.2f %.1f %s\n", requests, rps, switches / requests, cpu_ms * 1000 / requests,
             counted ? sprintf("%.2f", accepts / requests) : "-"
    }' "$WORK/perf.txt"
}

echo "wrk: $CONNECTIONS connections, a new connection per request, ${SECONDS_PER_RUN}s per server and round"
ROW="%-6s %-20s %10s %10s %10s %10s %10s %10s\n"
printf "$ROW" round server requests req/s cs/req cpu_us/req conns/req feed/dlib
FEED_ROWS=()
BASE_ROWS=()
CLOSE_ROWS=()
for round in $(seq "$ROUNDS"); do
  read -r freq frps fcs fcpu fconn <<<"$(measure "http://127.0.0.1:$FEED_PORT$PATH_QUOTE" "$FEED_PID")"
  read -r breq brps bcs bcpu bconn <<<"$(measure "http://127.0.0.1:$BASE_PORT/" "$BASE_PID")"
  read -r creq crps ccs ccpu cconn <<<"$(measure "http://127.0.0.1:$CLOSE_BASE_PORT/" "$CLOSE_BASE_PID")"
  ratio=$(awk -v f="$frps" -v b="$brps" 'BEGIN { printf "%.2f", (b > 0 ? f / b : 0) }')
  printf "$ROW" "$round" "feed /quoteData" "$freq" "$frps" "$fcs" "$fcpu" "$fconn" "$ratio"
  printf "$ROW" "$round" "dlib static" "$breq" "$brps" "$bcs" "$bcpu" "$bconn" ""
  printf "$ROW" "$round" "dlib close-ended" "$creq" "$crps" "$ccs" "$ccpu" "$cconn" ""
  FEED_ROWS+=("$frps $fcs $fcpu $ratio")
  BASE_ROWS+=("$brps $bcs $bcpu")
  CLOSE_ROWS+=("$crps $ccs $ccpu")
done

# "min-max" of column $1 of the rows on standard input.
range() { awk -v c="$1" 'NR == 1 || $c < lo { lo = $c } NR == 1 || $c > hi { hi = $c } END { print lo "-" hi }'; }
# The ranges of the rows given as arguments: req/s, cs/req, cpu_us/req.
ranges() { for c in 1 2 3; do printf '%s\n' "$@" | range $c; done; }
echo
echo "over $ROUNDS rounds (min-max):"
SUMMARY="%-20s %16s %14s %16s %12s\n"
printf "$SUMMARY" server req/s cs/req cpu_us/req feed/dlib
printf "$SUMMARY" "feed /quoteData" $(ranges "${FEED_ROWS[@]}") "$(printf '%s\n' "${FEED_ROWS[@]}" | range 4)"
printf "$SUMMARY" "dlib static" $(ranges "${BASE_ROWS[@]}") ""
printf "$SUMMARY" "dlib close-ended" $(ranges "${CLOSE_ROWS[@]}") ""
echo "goal: at most 8 context switches per request for the feed server"
