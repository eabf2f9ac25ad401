#!/usr/bin/env bash
# ONVIF benchmark: SOAP requests per second and answer latency through QProxy to the qss-sim
# stand-in, on 127.0.0.1 only. Builds like run-bench.sh (build-bench/), then prints a table.
#   bench/onvif-bench.sh [SECONDS] [CLIENTS]      default: 5 s per command, 4 clients
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_SANITIZE=OFF -DQP_TESTS=OFF >"$BUILD/build.log"
ninja -C "$BUILD" -j2 QProxy qss-sim >>"$BUILD/build.log" || { tail -30 "$BUILD/build.log" >&2; exit 1; }
bash "$ROOT/tools/make-media.sh" "$BUILD/media" >/dev/null

DIR="$BUILD/onvif-bench"
rm -rf "$DIR"; mkdir -p "$DIR"
PASS="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
"$BUILD/tools/qss-sim/qss-sim" --port 0 --users "bench:$PASS" --camera "cam=$BUILD/media/h264_320x240.h264" \
  --set cam.ptz_mask=0x3ffff --report-interval 0 >"$DIR/sim.out" 2>"$DIR/sim.log" &
PIDS+=($!)
SIM_PORT=""
for _ in $(seq 1 100); do
  SIM_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$DIR/sim.out")"
  [[ -n "$SIM_PORT" ]] && break; sleep 0.1
done
PORT=""
for p in $(seq 18554 18754); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { PORT=$p; break; }; done
cp "$BUILD/app/QProxy" "$DIR/QProxy"
ln -sfn "$ROOT/web" "$DIR/web"
# -L 1: errors only, so the log does not slow the answers down; -S 64: more links than clients.
( cd "$DIR" && exec ./QProxy -t "$PORT" -w "$PORT" "localhost:$SIM_PORT" -u "$((PORT + 1))" -L 1 -S 64 ) \
  >"$DIR/QProxy.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
python3 "$ROOT/bench/onvif-bench.py" "$PORT" bench "$PASS" "${1:-5}" "${2:-4}"
