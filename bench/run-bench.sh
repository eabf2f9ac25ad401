#!/usr/bin/env bash
# Relay benchmark: N RTSP viewers (TCP interleaved) pull one 4 Mbit/s H.264 camera through
# QProxy from the qss-sim stand-in (paced in real time), then the same byte rate through socat
# as the floor. Everything on 127.0.0.1. Prints a markdown table.
#   bench/run-bench.sh [N ...]           default: 10 100 300 500
# Environment: SECONDS_PER_RUN (default 10), BUILD (default build-bench), SKIP_PROXY=1, SKIP_SOCAT=1,
# CLIENTS (default "rtsp"): the proxy's viewers, any of rtsp (interleaved), ws (WebSocket players,
# one Node process with npm ws) and tunnel (RTSP over HTTP).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
WINDOW="${SECONDS_PER_RUN:-10}"
COUNTS=("$@")
((${#COUNTS[@]})) || COUNTS=(10 100 300 500)
ulimit -n "$(ulimit -Hn)"   # three descriptors per viewer in the proxy alone

# The normal optimised build (as ./run build), no sanitizers, no tests.
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_SANITIZE=OFF -DQP_TESTS=OFF >"$BUILD/build.log"
ninja -C "$BUILD" -j2 QProxy qss-sim >>"$BUILD/build.log" || { tail -30 "$BUILD/build.log" >&2; exit 1; }
g++ -O2 -std=c++20 -Wall -Wextra -Werror "$ROOT/bench/rtsp-bench.cpp" -o "$BUILD/rtsp-bench"
BENCH="$BUILD/rtsp-bench"

# 4 Mbit/s constant-rate 720p25 H.264, an IDR every 2 s, no B-frames; noise keeps the rate up.
MEDIA="$BUILD/bench-media"
mkdir -p "$MEDIA"
CLIP="$MEDIA/bench_4m.h264"
if [[ ! -s "$CLIP" ]]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=20" \
    -vf "noise=alls=12:allf=t" -c:v libx264 -preset veryfast -bf 0 -g 50 -keyint_min 50 -sc_threshold 0 \
    -b:v 4M -minrate 4M -maxrate 4M -bufsize 2M -x264-params nal-hrd=cbr -pix_fmt yuv420p -f h264 "$CLIP.tmp"
  mv "$CLIP.tmp" "$CLIP"
fi
CLIP_MBITS=$(awk -v b="$(stat -c %s "$CLIP")" 'BEGIN { printf "%.2f", b * 8 / 20 / 1e6 }')

free_port() { local p; for p in $(seq "$1" $(($1 + 200))); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }; done; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Nanoseconds on a CPU of single-threaded processes, summed in one pass: socat's children
# each use less than a clock tick.
cpu_ns_sum() { local f=(); for k in "$@"; do f+=("/proc/$k/schedstat"); done; cat "${f[@]}" 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
pss_kb_sum() { local f=(); for k in "$@"; do f+=("/proc/$k/smaps_rollup"); done; cat "${f[@]}" 2>/dev/null | awk '$1 == "Pss:" { s += $2 } END { printf "%.0f\n", s }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
json() { sed -n "s/.*\"$2\":\\([^,}]*\\).*/\\1/p" <<<"$1"; }
TICK=$(getconf CLK_TCK)
# CPU is sampled inside the client's window, a second clear of either end (connections
# that close take their counters with them), and scaled to the window's bytes.
SPAN=$(awk -v w="$WINDOW" 'BEGIN { print w - 2 }')
HALF=$(awk -v w="$WINDOW" 'BEGIN { print (w - 2) / 2 }')

PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

ROWS=()
run_proxy() {
  local n=$1 kind=${2:-rtsp} dir="$BUILD/bench-run-${2:-rtsp}-$1" pass
  rm -rf "$dir"; mkdir -p "$dir"
  pass="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  "$BUILD/tools/qss-sim/qss-sim" --port 0 --users "bench:$pass" --camera "cam=$CLIP" --report-interval 0 \
    >"$dir/sim.out" 2>"$dir/sim.log" &
  local sim=$!; PIDS+=("$sim")
  local simport=""
  for _ in $(seq 1 100); do simport="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.out")"; [[ -n "$simport" ]] && break; sleep 0.1; done
  local port; port=$(free_port 19554)
  cp "$BUILD/app/QProxy" "$dir/QProxy"
  ( cd "$dir" && exec ./QProxy -t "$port" -w "$port" -u "$(free_port 19600)" -a 127.0.0.1 ) >"$dir/proxy.out" 2>&1 &
  local proxy=$!; PIDS+=("$proxy")
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  local rss0; rss0=$(status_kb "$proxy" VmRSS)
  local warm=$((3 + n / 100))
  case "$kind" in
    ws) NODE_PATH="$ROOT/tests/node/node_modules" node "$ROOT/bench/ws-bench.js" \
          "ws://127.0.0.1:$port/socket?svr=localhost:$simport&src=cam&publicauth=bench:$pass" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
    tunnel) "$BENCH" tunnel "rtsp://bench:$pass@127.0.0.1:$port/localhost:$simport/cam" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
    *) "$BENCH" play "rtsp://bench:$pass@127.0.0.1:$port/localhost:$simport/cam" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
  esac
  local client=$!
  sleep "$((warm + 1))"
  local c0; c0=$(cpu_ticks "$proxy")
  sleep "$HALF"
  local rss1 threads; rss1=$(status_kb "$proxy" VmRSS); threads=$(status_kb "$proxy" Threads)
  sleep "$HALF"
  local c1; c1=$(cpu_ticks "$proxy")
  wait "$client" || true
  local out; out="$(cat "$dir/client.json")"
  kill "$proxy" "$sim" 2>/dev/null || true
  wait "$proxy" "$sim" 2>/dev/null || true
  local bytes; bytes=$(json "$out" bytes)
  local label="QProxy"; [[ "$kind" == ws ]] && label="QProxy WebSocket"; [[ "$kind" == tunnel ]] && label="QProxy RTSP/HTTP tunnel"
  ROWS+=("$(awk -v label="$label" -v n="$n" -v mb="$(json "$out" mbits)" -v cpu=$(((c1 - c0))) -v tick="$TICK" -v bytes="$bytes" -v span="$SPAN" -v win="$WINDOW" \
      -v r0="$rss0" -v r1="$rss1" -v th="$threads" -v loss="$(json "$out" loss_pct)" \
      -v p50="$(json "$out" delay_p50_ms)" -v p99="$(json "$out" delay_p99_ms)" -v play="$(json "$out" playing_at_end)" \
      'BEGIN { gb = bytes / 1e9; printf "| %s | %d (%d playing) | %.0f | %.2f | %.0f | %d | %.3f | %.2f / %.2f |", label, n, play, mb, (gb > 0 ? cpu / tick / span / (gb / win) : 0), (r1 - r0) / n, th, loss, p50, p99 }')")
  echo "${ROWS[-1]}" >&2
}

run_socat() {
  local n=$1 dir="$BUILD/bench-socat-$1"
  rm -rf "$dir"; mkdir -p "$dir"
  local sport rport; sport=$(free_port 19700); "$BENCH" serve "$sport" 4 & local src=$!; PIDS+=("$src")
  sleep 0.3
  rport=$(free_port 19800)
  # nodelay on both sides, as the proxy has it: otherwise Nagle and delayed ACKs add 40 ms stalls.
  socat "TCP-LISTEN:$rport,bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay" "TCP:127.0.0.1:$sport,nodelay" 2>/dev/null &
  local relay=$!; PIDS+=("$relay")
  sleep 0.3
  local warm=$((3 + n / 100))
  "$BENCH" raw "127.0.0.1:$rport" "$n" "$WINDOW" "$warm" >"$dir/client.json" &
  local client=$!
  sleep "$((warm + 1))"
  # socat forks one process per connection: sum them.
  local kids c0=0 c1=0 pss=0
  kids=$(pgrep -P "$relay" || true)
  c0=$(cpu_ns_sum $kids)
  sleep "$HALF"
  pss=$(pss_kb_sum $kids)
  sleep "$HALF"
  c1=$(cpu_ns_sum $kids)
  wait "$client" || true
  local out; out="$(cat "$dir/client.json")"
  kill "$relay" "$src" 2>/dev/null || true
  for k in $kids; do kill "$k" 2>/dev/null || true; done
  wait "$relay" "$src" 2>/dev/null || true
  ROWS+=("$(awk -v n="$n" -v mb="$(json "$out" mbits)" -v cpu=$((c1 - c0)) -v tick=1000000000 -v bytes="$(json "$out" bytes)" -v span="$SPAN" -v win="$WINDOW" \
      -v pss="$pss" -v th="$(echo "$kids" | wc -w)" -v loss="$(json "$out" loss_pct)" \
      -v p50="$(json "$out" delay_p50_ms)" -v p99="$(json "$out" delay_p99_ms)" -v play="$(json "$out" playing_at_end)" \
      'BEGIN { gb = bytes / 1e9; printf "| socat (floor) | %d (%d playing) | %.0f | %.2f | %.0f (PSS) | %d procs | %.3f | %.2f / %.2f |", n, play, mb, (gb > 0 ? cpu / tick / span / (gb / win) : 0), pss / n, th, loss, p50, p99 }')")
  echo "${ROWS[-1]}" >&2
}

[[ -n "${SKIP_PROXY:-}" ]] || for kind in ${CLIENTS:-rtsp}; do for n in "${COUNTS[@]}"; do run_proxy "$n" "$kind"; done; done
if [[ -z "${SKIP_SOCAT:-}" ]] && command -v socat >/dev/null; then
  for n in "${COUNTS[@]}"; do run_socat "$n"; done
fi

echo
echo "Clip: $CLIP_MBITS Mbit/s H.264 1280x720 25 fps; window ${WINDOW} s per run; $(nproc) cores; $(date -u +%F)"
echo
echo "| relay | viewers | relayed Mbit/s | CPU s per GB | RSS KiB per viewer | threads | loss % | added delay p50 / p99 ms |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
