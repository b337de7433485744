#!/usr/bin/env bash
# Quote-stream fan-out of the feed server, beside a plain baseline in the
# same run: CLIENTS HTTP clients stream one symbol of the simulated service,
# which pushes RATE updates per second (by default 10,000, a busy symbol
# that every client here can take); counted are the lines all clients
# receive per second. The baseline is a plain loopback writer
# (bench/stream_fanout_lines.cpp) that writes the same kind of line to as
# many clients, one write() per line per client, as fast as they take them.
# "closed" counts the clients that the server dropped: at rates that the
# clients cannot take, the feed server drops those that fall their bound
# behind rather than slow the service down. CLIENTS may be a list ("100
# 500", the default): each count is a run of its own against its own
# baseline. Also prints the feed server's resident memory per idle
# streaming client (connected, subscribed, nothing pushed; the last count),
# which includes the pages its connection thread has touched on its stack.
#
#   bash bench/feed_stream_fanout.sh [BUILD_DIR] [SECONDS] [CLIENTS] [RATE]
#
# Traffic stays on loopback; every run ends after SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
SECONDS_PER_RUN=${2:-5}
CLIENTS=${3:-"100 500"}
LAST_CLIENTS=${CLIENTS##* }
RATE=${4:-10000}
SERVICE=127.1.0.82
PORT=5197
BASE_PORT=5198
LINES="$BUILD/bench/stream_fanout_lines"
. bench/feed_bench_common.sh

build_targets stream_fanout_lines

# Starts the simulated service pushing $1 updates per second and the feed
# server on it; waits until the feed answers.
start_feed() {
  start_sim "$1"
  start_feed_server 127.0.0.1 $PORT
  wait_feed 127.0.0.1 $PORT || { echo "feed server did not come up" >&2; exit 1; }
}

# Memory: idle streaming clients (nothing is pushed).
start_feed 0
before=$(rss_kib "$FEED_PID")
"$LINES" reader 127.0.0.1 $PORT "$LAST_CLIENTS" 2 "/quoteStream?symbol=QRVX" >/dev/null & READER=$!
sleep 2
during=$(rss_kib "$FEED_PID")
wait $READER || true
stop_all

# Fan-out: the feed server, then the plain writer, for each count.
printf "%-24s %8s %14s %16s %12s %12s %8s\n" server clients lines/s lines/s/client min_client max_client closed
ratios=()
for clients in $CLIENTS; do
  start_feed "$RATE"
  read -r feed_total feed_per feed_min feed_max feed_closed <<<"$("$LINES" reader 127.0.0.1 $PORT "$clients" "$SECONDS_PER_RUN" "/quoteStream?symbol=QRVX")"
  stop_all
  "$LINES" writer 127.0.0.1 $BASE_PORT "$clients" & PIDS+=($!)
  sleep 0.3
  read -r base_total base_per base_min base_max base_closed <<<"$("$LINES" reader 127.0.0.1 $BASE_PORT "$clients" "$SECONDS_PER_RUN" "/")"
  stop_all
  printf "%-24s %8s %14s %16s %12s %12s %8s\n" "feed /quoteStream" "$clients" "$feed_total" "$feed_per" "$feed_min" \
    "$feed_max" "$feed_closed"
  printf "%-24s %8s %14s %16s %12s %12s %8s\n" "plain loopback writer" "$clients" "$base_total" "$base_per" "$base_min" \
    "$base_max" "$base_closed"
  ratios+=("$(awk -v f="$feed_total" -v b="$base_total" -v n="$clients" -v r="$RATE" -v c="$feed_closed" \
    'BEGIN { printf "%d clients: ratio feed/baseline: %.2f (goal >= 0.80, or every update to every client); feed delivered %.0f%% of %d updates/s to each, %d closed", n, (b > 0 ? f / b : 0), 100 * f / n / r, r, c }')")
done
printf "%s\n" "${ratios[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v r0="$before" -v r1="$during" -v n="$LAST_CLIENTS" \
  'BEGIN { printf "resident memory per idle stream client: %.1f KiB (goal < 100)\n", (r1 - r0) / n }'
