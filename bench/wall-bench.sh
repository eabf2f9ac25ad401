#!/usr/bin/env bash
# The camera wall under load: nine tiles of 720p H.264 + G.711 cameras in headless Chromium for
# 60 s, the browser's and QProxy's CPU and memory sampled every 10 s. Not a test; runs nowhere
# automatically.   bench/wall-bench.sh [SECONDS] [TILES]       (defaults 60 and 9)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SECS="${1:-60}" TILES="${2:-9}"
[[ -d "$ROOT/tests/node/node_modules/playwright-core" ]] || { echo "wall-bench: run npm ci in tests/node" >&2; exit 2; }
ninja -C "$BUILD" QProxy qss-sim >/dev/null
WORK="$(mktemp -d /tmp/qpwallbench.$$.XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

MEDIA="$BUILD/media"
bash "$ROOT/tools/make-media.sh" "$MEDIA" >/dev/null
CAMS=()
for i in $(seq 1 "$TILES"); do
  CAMS+=(--camera "cam$i=$MEDIA/h264_1280x720.h264" --audio "cam$i=$MEDIA/pcma_8k.alaw,pcma")
done
"$BUILD/tools/qss-sim/qss-sim" --port 0 --users bench:bench "${CAMS[@]}" >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
for _ in $(seq 1 100); do SIM_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/sim.out")"; [[ -n "$SIM_PORT" ]] && break; sleep 0.1; done

mkdir -p "$WORK/proxy"
cp "$BUILD/app/QProxy" "$WORK/proxy/"
cp -r "$ROOT/web" "$WORK/proxy/web"
PORT="$(free_port)"
( cd "$WORK/proxy" && exec ./QProxy -t "$PORT" -w "$PORT" "localhost:$SIM_PORT" -u "$(free_port)" ) >"$WORK/proxy.out" 2>&1 &
PIDS+=($!)
PROXY_PID=$!
wait_port "$PORT" || { echo "wall-bench: QProxy did not start" >&2; exit 1; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
NODE_PATH="$ROOT/tests/node/node_modules" node "$ROOT/bench/wall-bench.js" \
  "http://127.0.0.1:$PORT/wall.html?publicauth=bench:bench&n=$TILES" "$PROXY_PID" "$SECS"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
