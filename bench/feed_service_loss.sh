#!/usr/bin/env bash
# Snapshots that wait when the feed server's connection to the service is
# lost. The simulated service is stopped (SIGSTOP: it reads and answers
# nothing), WAITERS snapshots are asked (half /quoteData, half /barData, so
# both time-outs are in play), and a second later the service is killed,
# which ends its connection. Prints how long after the loss the slowest of
# each kind was answered, and with what. Beside it, the baseline: a
# /quoteData asked once the service is gone, which is refused at once.
# Answers are waited for at most CAP seconds.
#
#   bash bench/feed_service_loss.sh [BUILD_DIR] [WAITERS] [CAP]
#
# Traffic stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
WAITERS=${2:-10}
CAP=${3:-40}
SERVICE=127.1.0.84
PORT=5201
QUOTE="/quoteData?symbol=QRVX&field=1"
BARS="/barData?symbol=QRVX&historyType=1&beginTime=20240102000000&endTime=20240110000000"
. bench/feed_bench_common.sh

build_targets

start_sim 0
start_feed_server 127.0.0.1 $PORT
wait_feed 127.0.0.1 $PORT || true

now() { date +%s.%N; }

kill -STOP $SIM_PID
ASKERS=()
for i in $(seq "$WAITERS"); do
  if (( i % 2 )); then kind=quote; path=$QUOTE; else kind=bars; path=$BARS; fi
  ( curl -s --max-time "$CAP" "http://127.0.0.1:$PORT$path" >"$WORK/body.$i" || true
    echo "$kind $(now)" >"$WORK/done.$i" ) & ASKERS+=($!)
done
sleep 1
lost=$(now)
kill -KILL $SIM_PID
wait "${ASKERS[@]}" 2>/dev/null || true

# Baseline: asked once the service is gone.
sleep 0.5
asked=$(now)
baseline_body=$(curl -s --max-time "$CAP" "http://127.0.0.1:$PORT$QUOTE" || true)
baseline=$(awk -v a="$asked" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')

printf "%-34s %8s %14s  %s\n" "snapshots" count "slowest_s" "answer"
for kind in quote bars; do
  slowest=0; count=0; answers=""
  for i in $(seq "$WAITERS"); do
    read -r k t <"$WORK/done.$i"
    [ "$k" = "$kind" ] || continue
    count=$((count + 1))
    slowest=$(awk -v s="$slowest" -v t="$t" -v l="$lost" 'BEGIN { d = t - l; print (d > s ? d : s) }')
    answers="$answers|$(tr -d '\r\n' <"$WORK/body.$i")"
  done
  label="waiting /quoteData at the loss"; [ "$kind" = bars ] && label="waiting /barData at the loss"
  printf "%-34s %8s %14.3f  %s\n" "$label" "$count" "$slowest" "$(echo "$answers" | tr '|' '\n' | sed '/^$/d' | sort | uniq -c | sed 's/^ *//' | paste -sd';')"
done
printf "%-34s %8s %14s  %s\n" "baseline: /quoteData after it" 1 "$baseline" "$(echo "$baseline_body" | tr -d '\r\n')"
echo "(answers without a body: no answer within $CAP s; goal: every waiting snapshot answered within 2 s of the loss)"
