#!/usr/bin/env bash
# TURN relay benchmark: qturnserver beside Debian's coturn `turnserver` in one run, same ports,
# user, realm and certificate. The server is pinned to CPU 0, turnutils_uclient and the
# turnutils_peer echo peer to CPU 1; servers alternate run by run and the table shows medians.
#   bench/turn-bench.sh                 # every load, 3 runs per server
# Environment: RUNS (default 3), BUILD (default build-bench), LOADS (names, default all),
# SKIP_COTURN=1. Prints a markdown table. Not a test; runs nowhere automatically.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
RUNS="${RUNS:-3}"
ulimit -n "$(ulimit -Hn)"

mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_SANITIZE=OFF -DQP_TESTS=OFF >"$BUILD/build.log"
ninja -C "$BUILD" -j2 qturnserver >>"$BUILD/build.log" || { tail -30 "$BUILD/build.log" >&2; exit 1; }
QTURN="$BUILD/turnserver/qturnserver"
COTURN="$(command -v turnserver || true)"
[[ -n "$COTURN" || -n "${SKIP_COTURN:-}" ]] || { echo "coturn's turnserver not found (apt-get install coturn)" >&2; exit 1; }

WORK="$(mktemp -d /tmp/turn-bench.XXXXXX)"
SERVER_PID=""; PEER_PID=""; IDLE_PID=""
cleanup() {
  for p in $IDLE_PID $PEER_PID $SERVER_PID; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT="$(free_port)"; TLS_PORT="$(free_port)"; PEER_PORT="$(free_port)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
USER_NAME=alice PASSWORD=secret1 REALM=example.org
cat >"$WORK/qturnserver.yaml" <<YAML
publicIP: 127.0.0.1
port: $PORT
tlsPort: $TLS_PORT
tlsCert: $WORK/cert.pem
tlsKey: $WORK/key.pem
users: $USER_NAME=$PASSWORD
realm: $REALM
log: warn
YAML

start_server() {  # $1 = qturn | coturn
  if [[ $1 == qturn ]]; then
    (cd "$WORK" && exec taskset -c 0 "$QTURN" >"$WORK/server.log" 2>&1) &
  else
    taskset -c 0 "$COTURN" -n --no-cli --no-udp --no-dtls --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
      --listening-port "$PORT" --tls-listening-port "$TLS_PORT" --cert "$WORK/cert.pem" --pkey "$WORK/key.pem" \
      --lt-cred-mech --user "$USER_NAME:$PASSWORD" --realm "$REALM" --allow-loopback-peers --relay-threads 1 \
      --no-stdout-log --log-file /dev/null --total-quota 0 --user-quota 0 >"$WORK/server.log" 2>&1 &
  fi
  SERVER_PID=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$1 did not start" >&2; cat "$WORK/server.log" >&2; exit 1
}
stop_server() { kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

taskset -c 1 turnutils_peer -p "$PEER_PORT" -L 127.0.0.1 >/dev/null 2>&1 &
PEER_PID=$!
sleep 0.3
TICK="$(getconf CLK_TCK)"

# name | uclient flags (server port chosen by -S)
LOAD_TABLE=(
  "webrtc-tcp|-t -c -m 50 -l 1200 -z 20 -n 1000"
  "webrtc-tls|-t -S -c -m 50 -l 1200 -z 20 -n 1000"
  "100-clients-tcp|-t -c -m 100 -z 5 -n 2000"
  "100-clients-tls|-t -S -c -m 100 -z 5 -n 2000"
  "unpaced-tcp|-t -c -m 20 -n 5000 -l 1000 -z 0"
  "unpaced-tls|-t -S -c -m 20 -n 5000 -l 1000 -z 0"
)
SERVERS=(qturn coturn)
[[ -n "${SKIP_COTURN:-}" ]] && SERVERS=(qturn)

# One run: prints "cpu_s_per_gb loss_pct rtt_ms rss_kib"
run_load() {  # $1 server, $2 flags
  local flags="$2" port="$PORT"
  [[ "$flags" == *-S* ]] && port="$TLS_PORT"
  start_server "$1"
  local before; before="$(cpu_ticks "$SERVER_PID")"
  local out
  out="$(taskset -c 1 timeout 300 turnutils_uclient $flags -u "$USER_NAME" -w "$PASSWORD" -e 127.0.0.1 \
    -r "$PEER_PORT" -p "$port" 127.0.0.1 2>&1 || true)"
  local after rss; after="$(cpu_ticks "$SERVER_PID")"; rss="$(rss_kib "$SERVER_PID")"
  stop_server
  local bytes loss rtt
  bytes="$(grep -oE 'tot_send_bytes ~ [0-9]+, tot_recv_bytes ~ [0-9]+' <<<"$out" | tail -1 | awk '{print $3 + $7}')"
  loss="$(grep -oE 'Total lost packets [0-9]+ \([0-9.]+%' <<<"$out" | tail -1 | sed 's/.*(//; s/%//')"
  rtt="$(grep -oE 'Average round trip delay [0-9.]+' <<<"$out" | tail -1 | awk '{print $5}')"
  awk -v c="$((after - before))" -v t="$TICK" -v b="${bytes:-0}" -v l="${loss:-100}" -v r="${rtt:-0}" -v m="$rss" \
    'BEGIN { printf "%.1f %.2f %.2f %d\n", (b > 0 ? c / t / (b / 1e9) : 0), l, r, m }'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

echo "| load | server | CPU s/GB | loss % | RTT ms | RSS MiB |"
echo "|---|---|---:|---:|---:|---:|"
for row in "${LOAD_TABLE[@]}"; do
  name="${row%%|*}"; flags="${row#*|}"
  [[ -n "${LOADS:-}" && " $LOADS " != *" $name "* ]] && continue
  declare -A results=()
  for ((i = 0; i < RUNS; i++)); do
    for s in "${SERVERS[@]}"; do results[$s]+="$(run_load "$s" "$flags")"$'\n'; done
  done
  for s in "${SERVERS[@]}"; do
    col() { awk -v k="$1" 'NF {print $k}' <<<"${results[$s]}" | median; }
    printf "| %s | %s | %s | %s | %s | %.1f |\n" "$name" "$s" "$(col 1)" "$(col 2)" "$(col 3)" "$(echo "$(col 4) / 1024" | bc -l)"
  done
  unset results
done

# Allocation churn: 10 rounds of 100 clients that allocate, bind, send one message and leave.
if [[ -z "${LOADS:-}" || " $LOADS " == *" churn "* ]]; then
  for s in "${SERVERS[@]}"; do
    start_server "$s"
    before="$(cpu_ticks "$SERVER_PID")"; start=$(date +%s.%N)
    for _ in $(seq 10); do
      taskset -c 1 timeout 120 turnutils_uclient -t -c -m 100 -n 1 -l 100 -u "$USER_NAME" -w "$PASSWORD" \
        -e 127.0.0.1 -r "$PEER_PORT" -p "$PORT" 127.0.0.1 >/dev/null 2>&1 || true
    done
    after="$(cpu_ticks "$SERVER_PID")"; end=$(date +%s.%N)
    stop_server
    awk -v c="$((after - before))" -v t="$TICK" -v s="$s" -v w="$(echo "$end - $start" | bc -l)" \
      'BEGIN { printf "| churn 1000 allocations | %s | %.2f ms CPU per allocation | | %.1f s wall | |\n", s, c / t, w }'
  done
fi

# 1000 idle allocations: resident memory and descriptors of the server once they are all up.
if [[ -z "${LOADS:-}" || " $LOADS " == *" idle "* ]]; then
  for s in "${SERVERS[@]}"; do
    start_server "$s"
    base="$(rss_kib "$SERVER_PID")"
    taskset -c 1 turnutils_uclient -t -c -h -m 1000 -n 1 -l 100 -u "$USER_NAME" -w "$PASSWORD" \
      -e 127.0.0.1 -r "$PEER_PORT" -p "$PORT" 127.0.0.1 >/dev/null 2>&1 &
    IDLE_PID=$!
    sleep 20
    rss="$(rss_kib "$SERVER_PID")"; fds="$(ls "/proc/$SERVER_PID/fd" | wc -l)"
    kill "$IDLE_PID" 2>/dev/null || true; wait "$IDLE_PID" 2>/dev/null || true; IDLE_PID=""
    stop_server
    printf "| 1000 idle allocations | %s | RSS %.1f MiB (%.1f KiB each) | | %d descriptors | |\n" "$s" \
      "$(echo "$rss / 1024" | bc -l)" "$(echo "($rss - $base) / 1000" | bc -l)" "$fds"
  done
fi
