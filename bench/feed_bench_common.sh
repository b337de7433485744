# Shared by the feed server's load scripts (bench/feed_*.sh), sourced after
# the script's `cd` to the top of the tree and its settings. Expects BUILD
# and SERVICE (the simulated service's address) to be set; makes the WORK
# directory and the PIDS list, which are cleaned up when the script exits.

KEY=00112233445566778899AABBCCDDEEFF

# Builds the simulated service, the feed server and the given extra targets.
build_targets() {
  cmake --build "$BUILD" --target QuorvexSimService QuorvexFeedHttpServer "$@" >/dev/null
}

WORK=$(mktemp -d)
PIDS=()
# SIGCONT first: a script may have stopped a process with SIGSTOP.
stop_all() {
  for pid in "${PIDS[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
}
cleanup() { stop_all; rm -rf "$WORK"; }
trap cleanup EXIT

# Starts the simulated service on $SERVICE pushing $1 updates per second
# (its pid in SIM_PID) and gives it time to listen.
start_sim() {
  "$BUILD/sim/QuorvexSimService" $SERVICE bench benchpw $KEY "$1" >"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  PIDS+=($SIM_PID)
  sleep 0.5
}

# Starts the feed server (FEED_PROGRAM, by default BUILD's) on address $1,
# port $2, logged in to $SERVICE; its stderr goes to $3 and its stdout to $4
# (default: nowhere). Its pid in FEED_PID.
start_feed_server() {
  "${FEED_PROGRAM:-$BUILD/feedserver/QuorvexFeedHttpServer}" "$1" "$2" $SERVICE $KEY bench benchpw 1 \
    >"${4:-/dev/null}" 2>"${3:-/dev/null}" &
  FEED_PID=$!
  PIDS+=($FEED_PID)
}

# Resident memory of process $1 in KiB.
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# Waits until the feed server on address $1, port $2 answers a quote; fails
# if it has not after 100 tries.
wait_feed() {
  for _ in $(seq 100); do
    case "$(curl -s --max-time 2 "http://$1:$2/quoteData?symbol=QRVX&field=1" || true)" in QRVX,1,*) return 0 ;; esac
    sleep 0.1
  done
  return 1
}
