#!/usr/bin/env bash
# What the feed server answers at the edges of its query texts, against the
# simulated service pushing UPDATES updates per second:
# - each symbol form of the help page streamed alone for SECONDS seconds:
#   the lines received, beside the plain stock QRVX streamed the same way
#   (the baseline) and the ratio;
# - numbers that do not fit the field they are sent in, each beside the same
#   request with a number that fits: the first answer line of each;
# - an option chain of a 5,000-character symbol beside one of a short
#   unknown symbol: the answer line of each.
#
#   bash bench/feed_answers.sh [BUILD_DIR] [SECONDS] [UPDATES]
#
# FEED_PROGRAM=path runs another build of the feed server (an older one, say)
# against the same service. Traffic stays on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
STREAM_SECONDS=${2:-3}
UPDATES=${3:-200}
SERVICE=127.1.0.91
PORT=5205
URL=http://127.0.0.1:$PORT
. bench/feed_bench_common.sh

build_targets

start_sim "$UPDATES"
start_feed_server 127.0.0.1 $PORT
wait_feed 127.0.0.1 $PORT || { echo "the feed server did not serve" >&2; exit 1; }

# Lines of a stream of $1 within STREAM_SECONDS.
stream_lines() {
  { curl -s -N --max-time "$STREAM_SECONDS" "$URL/quoteStream?symbol=$1" || true; } | wc -l
}
# The first line of the answer to path $1, its CR shown, at most 44 characters.
answer_line() {
  { curl -s --max-time 10 "$URL$1" || true; } | head -n 1 | sed -e 's/\r/\\r/g' | cut -c 1-44
}

echo "# stream forms: lines in ${STREAM_SECONDS} s at ${UPDATES} updates/s (baseline: QRVX alone)"
baseline=$(stream_lines QRVX)
printf "%-32s %8s %10s %7s\n" form lines baseline ratio
for form in 'INDEX:QVXCOMP' '$QVXCOMP' 'CURRENCY:EUR/USD' 'QRVX.Q.U' \
            'OPTION:QRVX--261218C00160000' '.QRVX--261218C00160000'; do
  lines=$(stream_lines "$form")
  ratio=$(awk -v l="$lines" -v b="$baseline" 'BEGIN { printf "%.2f", (b > 0 ? l / b : 0) }')
  printf "%-32s %8d %10d %7s\n" "$form" "$lines" "$baseline" "$ratio"
done

echo
echo "# numbers that do not fit the field they are sent in"
TIMES="beginTime=20240102093000&endTime=20240102100000"
RANGE="beginTime=20240102000000&endTime=20240110000000"
TICKS="symbol=QRVX&trades=1&quotes=1&endTime=20240102094000"
printf "%-26s %-44s %s\n" "number" "answer" "answer with a number that fits"
while IFS='|' read -r label wide fits; do
  printf "%-26s %-44s %s\n" "$label" "$(answer_line "$wide")" "$(answer_line "$fits")"
done <<LIST
field=99999|/quoteData?symbol=QRVX&field=99999|/quoteData?symbol=QRVX&field=1
field=-1|/quoteData?symbol=QRVX&field=-1|/quoteData?symbol=QRVX&field=1
intradayMinutes=300|/barData?symbol=QRVX&historyType=0&intradayMinutes=300&$TIMES|/barData?symbol=QRVX&historyType=0&intradayMinutes=5&$TIMES
historyType=257|/barData?symbol=QRVX&historyType=257&$RANGE|/barData?symbol=QRVX&historyType=1&$RANGE
beginTime=99990102000000|/barData?symbol=QRVX&historyType=1&beginTime=99990102000000&endTime=20240110000000|/barData?symbol=QRVX&historyType=1&$RANGE
beginTime=2024-1-2093000|/tickData?$TICKS&beginTime=2024-1-2093000|/tickData?$TICKS&beginTime=20240102093000
LIST

echo
echo "# option chain of a long symbol"
long=$(head -c 5000 /dev/zero | tr '\0' Q)
printf "%-26s %s\n" "5,000 characters" "$(answer_line "/optionChain?symbol=$long")"
printf "%-26s %s\n" "NOSUCH (baseline)" "$(answer_line "/optionChain?symbol=NOSUCH")"
