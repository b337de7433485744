#!/usr/bin/env bash
# Runs the feed server against the simulated market-data service on this
# machine and shows how to ask it for data.
#
#   bash scripts/demo.sh        install what is missing (as root), build, start both, print curl lines
#   bash scripts/demo.sh stop   stop both
#
# The simulated service listens on 127.1.0.77:443 (port 443 needs root) and
# accepts the user id "demo", the password "demo123" and the API key
# 00112233445566778899AABBCCDDEEFF; the feed server listens on 127.0.0.1:5000.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/demo
SERVICE_ADDRESS=127.1.0.77
API_KEY=00112233445566778899AABBCCDDEEFF
USER_ID=demo
PASSWORD=demo123
FEED_ADDRESS=127.0.0.1
FEED_PORT=5000
SIM_PID=$BUILD/sim.pid
FEED_PID=$BUILD/feed.pid

stop_pid_file() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$file"
}

if [ "${1:-}" = "stop" ]; then
  stop_pid_file "$FEED_PID"
  stop_pid_file "$SIM_PID"
  echo "feed server and simulated service stopped"
  exit 0
fi

# shellcheck source=packages.sh
. scripts/packages.sh
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  missing=""
  for p in $QX_PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
  if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q $missing
  fi
fi

cmake -S . -B "$BUILD" -G Ninja -DQX_TESTS=OFF -DQX_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target QuorvexSimService QuorvexFeedHttpServer

# A demo still running from before is replaced.
stop_pid_file "$FEED_PID"
stop_pid_file "$SIM_PID"

"$BUILD/sim/QuorvexSimService" "$SERVICE_ADDRESS" "$USER_ID" "$PASSWORD" "$API_KEY" >"$BUILD/sim.log" 2>&1 &
echo $! >"$SIM_PID"
sleep 0.5
if ! kill -0 "$(cat "$SIM_PID")" 2>/dev/null; then
  cat "$BUILD/sim.log" >&2
  echo "the simulated service did not start (port 443 needs root)" >&2
  exit 1
fi

# Without a console (seventh argument 1), from the directory that holds help.htm.
(cd "$BUILD/feedserver" && exec ./QuorvexFeedHttpServer "$FEED_ADDRESS" "$FEED_PORT" "$SERVICE_ADDRESS" "$API_KEY" \
   "$USER_ID" "$PASSWORD" 1 >../feed.log 2>&1) &
echo $! >"$FEED_PID"

BASE="http://$FEED_ADDRESS:$FEED_PORT"
for _ in $(seq 100); do
  if ! kill -0 "$(cat "$FEED_PID")" 2>/dev/null; then
    cat "$BUILD/feed.log" >&2
    stop_pid_file "$SIM_PID"
    exit 1
  fi
  case "$(curl -s --max-time 2 "$BASE/quoteData?symbol=QRVX&field=1" || true)" in
    QRVX,1,*) break ;;
  esac
  sleep 0.2
done

cat <<TEXT

The feed server listens on $BASE, logged in to the simulated service at $SERVICE_ADDRESS:443.
Logs: $BUILD/feed.log and $BUILD/sim.log. Symbols of the simulated market: QRVX, ZVKR, FLXU, MLWF, ...

  # quote snapshot: last price, bid, ask, volume and description of two symbols
  curl "$BASE/quoteData?symbol=QRVX+ZVKR&field=1+2+3+6+7"
  # daily bars
  curl "$BASE/barData?symbol=QRVX&historyType=1&beginTime=20240102000000&endTime=20240131000000"
  # 5-minute bars
  curl "$BASE/barData?symbol=QRVX&historyType=0&intradayMinutes=5&beginTime=20240102093000&endTime=20240102120000"
  # trades and quotes of ten minutes
  curl "$BASE/tickData?symbol=QRVX&trades=1&quotes=1&beginTime=20240102093000&endTime=20240102094000"
  # option chain
  curl "$BASE/optionChain?symbol=QRVX"
  # quote stream: one line per trade or quote until you press Ctrl-C
  curl -N "$BASE/quoteStream?symbol=QRVX+ZVKR"
  # this list of paths
  curl "$BASE/help.htm"

Stop both:  bash scripts/demo.sh stop

A taste of each:
TEXT
curl -s "$BASE/quoteData?symbol=QRVX+ZVKR&field=1+2+3+6+7"
curl -s "$BASE/barData?symbol=QRVX&historyType=1&beginTime=20240102000000&endTime=20240131000000" | head -n 3
curl -s "$BASE/tickData?symbol=QRVX&trades=1&quotes=1&beginTime=20240102093000&endTime=20240102094000" | head -n 3
curl -s "$BASE/optionChain?symbol=QRVX" | head -n 3
curl -s -N --max-time 2 "$BASE/quoteStream?symbol=QRVX+ZVKR" | head -n 5 || true
