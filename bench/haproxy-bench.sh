#!/usr/bin/env bash
# HAProxy in front of QProxy (deploy/haproxy/qproxy.cfg), on 127.0.0.1:
#  1. the TLS cost: N viewers (default 100) of the 4 Mbit/s camera over RTSPS through HAProxy
#     against the same viewers on plain RTSP straight to QProxy; CPU per relayed GB of QProxy
#     and of HAProxy shown apart, and the delay each path adds;
#  2. two instances against one behind the balancer at M viewers (default 500).
# The viewers are rtsp-bench (plain RTSP); for RTSPS a second HAProxy on the viewers' side
# turns them into TLS clients (its CPU is shown too; the added delay includes its hop).
#   bench/haproxy-bench.sh [N [M]]
# Environment: SECONDS_PER_RUN (default 10), BUILD (default build-bench; made by run-bench.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
WINDOW="${SECONDS_PER_RUN:-10}"
N="${1:-100}" M="${2:-500}"
ulimit -n "$(ulimit -Hn)"
# The relay benchmark builds QProxy, qss-sim, rtsp-bench and the 4 Mbit/s clip; with every run
# skipped it does only that.
if [[ ! -x "$BUILD/rtsp-bench" || ! -s "$BUILD/bench-media/bench_4m.h264" ]]; then
  BUILD="$BUILD" SKIP_PROXY=1 SKIP_SOCAT=1 SKIP_GST=1 "$ROOT/bench/run-bench.sh" 1 >/dev/null
fi
BENCH="$BUILD/rtsp-bench"
CLIP="$BUILD/bench-media/bench_4m.h264"
WORK="$BUILD/bench-haproxy"
rm -rf "$WORK"; mkdir -p "$WORK"
TICK=$(getconf CLK_TCK)
PASS="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

free_port() { local p; for p in $(seq "$1" $(($1 + 200))); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }; done; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
json() { sed -n "s/.*\"$2\":\([-0-9.]*\).*/\1/p" <<<"$1"; }
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$WORK/key.pem" -out "$WORK/crt.pem" 2>/dev/null
cat "$WORK/crt.pem" "$WORK/key.pem" >"$WORK/haproxy.pem"

"$BUILD/tools/qss-sim/qss-sim" --port 0 --users "bench:$PASS" --report-interval 0 --camera "cam=$CLIP" \
  >"$WORK/sim.out" 2>"$WORK/sim.log" &
SIM=$!; PIDS+=("$SIM")
for _ in $(seq 1 100); do grep -q listening "$WORK/sim.out" && break; sleep 0.1; done
SIMPORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/sim.out")

# start_proxy NAME: a QProxy in its own folder; sets <NAME>_PID, <NAME>_MAIN, <NAME>_WEB.
start_proxy() {
  local dir="$WORK/$1" main web
  mkdir -p "$dir"; cp "$BUILD/app/QProxy" "$dir/"
  main=$(free_port $((20000 + RANDOM % 20000))); web=$(free_port $((main + 1)))
  (cd "$dir" && exec ./QProxy -t "$main" -w "$web" "localhost:$SIMPORT" -u "$(free_port $((web + 1)))" -i -L 1) \
    >"$dir/out.txt" 2>&1 &
  printf -v "${1}_PID" %s $!; printf -v "${1}_MAIN" %s "$main"; printf -v "${1}_WEB" %s "$web"
  PIDS+=($!)
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$main") 2>/dev/null && break; sleep 0.1; done
}
# start_front NAME [B]: HAProxy with the shipped file before instance A (and B); sets FRONT_*.
start_front() {
  FRONT_HTTPS=$(free_port 41000); FRONT_RTSPS=$(free_port $((FRONT_HTTPS + 1)))
  FRONT_RTSP=$(free_port $((FRONT_RTSPS + 1)))
  env QP_CERT="$WORK/haproxy.pem" QP_BIND=127.0.0.1 QP_HTTPS_PORT="$FRONT_HTTPS" QP_RTSPS_PORT="$FRONT_RTSPS" \
    QP_RTSP_PORT="$FRONT_RTSP" QP_A_MAIN="$A_MAIN" QP_A_WEB="$A_WEB" \
    ${2:+QP_B_MAIN="$B_MAIN" QP_B_WEB="$B_WEB"} \
    haproxy -db -f "$ROOT/deploy/haproxy/qproxy.cfg" >"$WORK/$1.log" 2>&1 &
  FRONT_PID=$!; PIDS+=("$FRONT_PID")
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$FRONT_RTSP") 2>/dev/null && break; sleep 0.1; done
}

# measure LABEL PORT VIEWERS PID...: the viewers on PORT; CPU of each PID over the middle of the run.
measure() {
  local label=$1 port=$2 n=$3; shift 3
  local warm=$((3 + n / 100)) span=$((WINDOW - 2)) c0=() c1=() i
  "$BENCH" play "rtsp://bench:$PASS@127.0.0.1:$port/localhost:$SIMPORT/cam" "$n" "$WINDOW" "$warm" >"$WORK/client.json" &
  local client=$!
  sleep "$((warm + 1))"
  # "-" holds a column without a process.
  for p in "$@"; do if [[ $p == - ]]; then c0+=(0); else c0+=("$(cpu_ticks "$p")"); fi; done
  sleep "$span"
  for p in "$@"; do if [[ $p == - ]]; then c1+=(-1); else c1+=("$(cpu_ticks "$p")"); fi; done
  wait "$client" || true
  local out; out="$(cat "$WORK/client.json")"
  local bytes mbits; bytes=$(json "$out" bytes); mbits=$(json "$out" mbits)
  local cells=""
  for i in "${!c0[@]}"; do
    if ((c1[i] < 0)); then cells+=" – |"; continue; fi
    # CPU seconds per GB relayed, from the share of the window measured.
    cells+=$(awk -v d=$((c1[i] - c0[i])) -v t="$TICK" -v mb="$mbits" -v s="$span" \
      'BEGIN { gb = mb * s / 8 / 1000; printf " %.0f %% / %.2f s |", 100 * d / t / s, (gb > 0 ? d / t / gb : 0) }')
  done
  printf '| %s | %s | %s | %s | %s | %s |%s\n' "$label" "$n" "$(json "$out" playing_at_end)" "$mbits" \
    "$(json "$out" delay_p50_ms)" "$(json "$out" delay_p99_ms)" "$cells"
}

start_proxy A
start_front front1
# The viewers' side: plain in, TLS out to the front's RTSPS port.
CLIENT_PORT=$(free_port 43000)
cat >"$WORK/client.cfg" <<EOF
global
    log stdout format raw local0 err
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
frontend viewers
    bind 127.0.0.1:$CLIENT_PORT
    default_backend rtsps
backend rtsps
    server front 127.0.0.1:$FRONT_RTSPS ssl verify none
EOF
haproxy -db -f "$WORK/client.cfg" >"$WORK/client-haproxy.log" 2>&1 &
CLIENT_HAPROXY=$!; PIDS+=("$CLIENT_HAPROXY")
sleep 1

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; ${WINDOW} s per run"
echo
echo "TLS cost: $N viewers of the 4 Mbit/s camera (CPU: share of one core / CPU seconds per relayed GB)"
echo
echo "| Path | Viewers | Playing | Mbit/s | Delay p50 ms | Delay p99 ms | QProxy | HAProxy (front) | HAProxy (viewers' TLS) |"
echo "|---|---|---|---|---|---|---|---|---|"
measure "RTSP straight to QProxy" "$A_MAIN" "$N" "$A_PID" "$FRONT_PID" "$CLIENT_HAPROXY"
measure "RTSPS through HAProxy" "$CLIENT_PORT" "$N" "$A_PID" "$FRONT_PID" "$CLIENT_HAPROXY"
kill "$FRONT_PID" "$CLIENT_HAPROXY" 2>/dev/null || true

echo
echo "Balancer: $M viewers through HAProxy's plain main port, one instance against two"
echo
echo "| Instances | Viewers | Playing | Mbit/s | Delay p50 ms | Delay p99 ms | QProxy A | QProxy B | HAProxy |"
echo "|---|---|---|---|---|---|---|---|---|"
start_front front2
measure "one" "$FRONT_RTSP" "$M" "$A_PID" - "$FRONT_PID"
kill "$FRONT_PID" 2>/dev/null || true
start_proxy B
start_front front3 B
measure "two" "$FRONT_RTSP" "$M" "$A_PID" "$B_PID" "$FRONT_PID"
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
