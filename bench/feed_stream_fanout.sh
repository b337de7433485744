#!/usr/bin/env bash
# Quote-stream fan-out of the feed server: N HTTP clients stream one symbol
# of the simulated service (pushing RATE updates per second); prints the
# lines each client received per second, the ratio to a single client's
# (the baseline, same run), and the feed server's resident memory per client.
#
#   bash bench/feed_stream_fanout.sh [BUILD_DIR] [SECONDS] [RATE] [CLIENTS...]
#
# Traffic stays on loopback; every run ends after SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/normal}
SECONDS_PER_RUN=${2:-5}
RATE=${3:-2000}
shift $(( $# > 3 ? 3 : $# )) || true
CLIENT_COUNTS=${*:-"1 50 200"}
SERVICE=127.1.0.82
KEY=00112233445566778899AABBCCDDEEFF
PORT=5197

cmake --build "$BUILD" --target QuorvexSimService QuorvexFeedHttpServer >/dev/null
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/sim/QuorvexSimService" $SERVICE bench benchpw $KEY "$RATE" >"$WORK/sim.log" 2>&1 & PIDS+=($!)
sleep 0.5
"$BUILD/feedserver/QuorvexFeedHttpServer" 127.0.0.1 $PORT $SERVICE $KEY bench benchpw 1 >/dev/null 2>&1 &
FEED=$!
PIDS+=($FEED)
for _ in $(seq 100); do
  case "$(curl -s --max-time 2 "http://127.0.0.1:$PORT/quoteData?symbol=QRVX&field=1" || true)" in QRVX,1,*) break ;; esac
  sleep 0.1
done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

printf "%-8s %16s %10s %14s\n" clients lines/s/client ratio rss_KiB/client
BASE=""
for n in $CLIENT_COUNTS; do
  before=$(rss_kib "$FEED")
  python3 - "$PORT" "$n" "$SECONDS_PER_RUN" "$FEED" >"$WORK/run.txt" <<'PY'
import selectors, socket, sys, time
port, n, seconds, feed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
sel = selectors.DefaultSelector()
counts = {}
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /quoteStream?symbol=QRVX HTTP/1.0\r\n\r\n")
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    counts[s] = 0
time.sleep(1.0)  # subscribed and flowing
for key, _ in sel.select(0):
    try: key.fileobj.recv(1 << 20)
    except BlockingIOError: pass
rss = 0
start = time.time(); end = start + seconds
while time.time() < end:
    for key, _ in sel.select(0.1):
        try: data = key.fileobj.recv(1 << 20)
        except BlockingIOError: continue
        counts[key.fileobj] += data.count(b"\n")
    if not rss:
        rss = int([l.split()[1] for l in open("/proc/%s/status" % feed) if l.startswith("VmRSS:")][0])
elapsed = time.time() - start
per_client = sum(counts.values()) / n / elapsed
print("%.1f %d" % (per_client, rss))
for s in counts: s.close()
PY
  read -r per_client rss_during <"$WORK/run.txt"
  [ -n "$BASE" ] || BASE=$per_client
  awk -v n="$n" -v p="$per_client" -v b="$BASE" -v r0="$before" -v r1="$rss_during" \
    'BEGIN { printf "%-8s %16.1f %10.2f %14.1f\n", n, p, (b > 0 ? p / b : 0), (r1 - r0) / n }'
  sleep 1.5  # the clients are noticed gone and unsubscribed
done
