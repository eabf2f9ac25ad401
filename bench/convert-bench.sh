#!/usr/bin/env bash
# Converter benchmark (not a test, runs nowhere automatically):
#   1. HLS: time from the first livestr.m3u8 request to its 200, against the same ffmpeg-hls.sh
#      run by hand on the proxy's RTSP URL (the fair peer), and to hls.js "playing" in Chromium;
#   2. progressive throughput and proxy CPU per GB with a cat-style converter (head -c of
#      /dev/zero in place of testbat.sh), against socat serving the same bytes when installed;
#   3. CPU per viewer (proxy + converter) for livestr.mp4 (copy), .mpg and .WebM (transcodes),
#      and how many WebM viewers two cores would hold at 25 fps.
#   bench/convert-bench.sh [BUILD_DIR]     (default build/; GB=0.1 VIEWER_SECONDS=20 SKIP_HLS=1)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
GB="${GB:-0.1}"
WINDOW="${VIEWER_SECONDS:-20}"
TICKS=$(getconf CLK_TCK)
WORK="$(mktemp -d /tmp/convert-bench.XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
trap "exit 1" INT TERM  # so that cleanup runs when the script is interrupted
[[ -n "${KEEP:-}" ]] && trap - EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
now() { date +%s.%N; }
# CPU seconds (user + system) of a process and everything below it.
cpu_of_tree() {
  python3 - "$1" "$TICKS" <<'PY'
import os, sys
root, hz = int(sys.argv[1]), int(sys.argv[2])
parent, cpu = {}, {}
for d in os.listdir('/proc'):
    if not d.isdigit(): continue
    try: s = open(f'/proc/{d}/stat').read()
    except OSError: continue
    f = s[s.rindex(')') + 2:].split()
    parent[int(d)] = int(f[1]); cpu[int(d)] = int(f[11]) + int(f[12])
def under(p):
    while p > 1:
        if p == root: return True
        p = parent.get(p, 0)
    return False
print(sum(c for p, c in cpu.items() if under(p)) / hz)
PY
}
cpu_of() { awk -v hz="$TICKS" '{ sub(/.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) / hz }' "/proc/$1/stat"; }

bash "$ROOT/tools/make-media.sh" "$BUILD/media" >/dev/null
"$BUILD/tools/qss-sim/qss-sim" --port 0 --users admin:secret --camera "front=$BUILD/media/h264_1280x720.h264" \
  --audio "front=$BUILD/media/pcma_8k.alaw,pcma" >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
for _ in $(seq 50); do SIM=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/sim.out"); [[ -n "$SIM" ]] && break; sleep 0.1; done
PORT=$(free_port)
mkdir -p "$WORK/proxy/hls" "$WORK/proxy/jpeg" "$WORK/proxy/web"
cp "$BUILD/app/QProxy" "$ROOT"/proxy/convert/scripts/* "$WORK/proxy/"
cp "$ROOT/web/hls.html" "$WORK/proxy/web/"
cp "$ROOT/tests/node/node_modules/hls.js/dist/hls.min.js" "$WORK/proxy/web/" 2>/dev/null || true
# The cat-style converter: GB gigabytes as fast as the pipe takes them.
printf '#!/bin/bash\nexec head -c %d /dev/zero\n' $(awk -v g="$GB" "BEGIN { printf \"%d\", g * 1000000000 }") >"$WORK/proxy/testbat.sh"
(cd "$WORK/proxy" && exec ./QProxy -t "$PORT" -w "$PORT" -u "$(free_port)" -L 1 >"$WORK/proxy.out" 2>&1) &
PROXY=$!
PIDS+=($PROXY)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
HTTP="http://admin:secret@127.0.0.1:$PORT/localhost:$SIM/front"
RTSP="rtsp://admin:secret@127.0.0.1:$PORT/localhost:$SIM/front?intro=0&intra=2000"

if [[ -z "${SKIP_HLS:-}" ]]; then
echo "## HLS start"
t0=$(now); curl -s -f -o /dev/null "$HTTP/livestr.m3u8"; t1=$(now)
printf 'first livestr.m3u8 answered (200) after %.2f s\n' "$(echo "$t1 - $t0" | bc)"
(cd "$WORK/proxy" && t0=$(now) && { (sleep 30; printf q) | bash ffmpeg-hls.sh "$RTSP" hls/peer & } &&
  for _ in $(seq 300); do [[ -f hls/peer/livestr.m3u8 ]] && break; sleep 0.05; done &&
  printf 'same ffmpeg-hls.sh by hand on the RTSP URL: playlist after %.2f s\n' "$(echo "$(now) - $t0" | bc)")
if [[ -f "$WORK/proxy/web/hls.min.js" && -d "$ROOT/tests/node/node_modules/playwright-core" ]]; then
  sleep 15  # the first converter stops once idle: time a cold start again
  out=$(NODE_PATH="$ROOT/tests/node/node_modules" node "$ROOT/tests/browser/convert-play.js" hls \
        "http://127.0.0.1:$PORT/hls.html?svr=localhost:$SIM&src=front" "Basic $(printf admin:secret | base64)")
  echo "hls.js in Chromium, page load to playing (cold converter): $(sed 's/.*"playing":\([0-9]*\).*/\1/' <<<"$out") ms ($out)"
fi
fi

echo "## Progressive throughput, cat-style converter ($GB GB)"
c0=$(cpu_of "$PROXY"); t0=$(now)
curl -s -o /dev/null -w '%{size_download}' "$HTTP/livestr.txt" >"$WORK/got" || true
got=$(cat "$WORK/got")
t1=$(now); c1=$(cpu_of "$PROXY")
echo "received $got bytes"
awk -v gb="$GB" -v t="$(echo "$t1 - $t0" | bc)" -v c="$(echo "$c1 - $c0" | bc)" \
  'BEGIN { printf "QProxy: %.0f MB/s, proxy CPU %.2f s per GB\n", gb * 1000 / t, c / gb }'
if command -v socat >/dev/null; then
  SP=$(free_port)
  socat "TCP-LISTEN:$SP,bind=127.0.0.1,reuseaddr" "EXEC:head -c $(awk -v g="$GB" "BEGIN { printf \"%d\", g * 1000000000 }") /dev/zero" &
  S=$!; PIDS+=($S); sleep 0.3
  t0=$(now); socat -u "TCP:127.0.0.1:$SP" - >/dev/null & R=$!; sleep 0.2
  wait "$R"; t1=$(now)
  echo "socat floor: $(awk -v gb="$GB" -v t="$(echo "$t1 - $t0" | bc)" 'BEGIN { printf "%.0f MB/s", gb * 1000 / t }')"
else
  echo "socat floor: not measured (socat is not installed)"
fi

echo "## CPU per viewer (proxy + converter, ${WINDOW} s window after 5 s start-up)"
for page in livestr.mp4 livestr.mpg livestr.WebM; do
  curl -s -o /dev/null --max-time $((WINDOW + 10)) "$HTTP/$page" &
  V=$!
  sleep 5
  c0=$(cpu_of_tree "$PROXY"); t0=$(now)
  sleep "$WINDOW"
  c1=$(cpu_of_tree "$PROXY"); t1=$(now)
  wait "$V" 2>/dev/null || true
  pct=$(echo "($c1 - $c0) * 100 / ($t1 - $t0)" | bc -l)
  printf '%-13s %5.1f %% of one core per viewer' "$page" "$pct"
  [[ $page == livestr.WebM ]] && printf ' -> about %.0f viewers on two cores at 25 fps' "$(echo "200 / $pct" | bc -l)"
  echo
  sleep 3
done
