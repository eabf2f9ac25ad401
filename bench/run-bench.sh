#!/usr/bin/env bash
# Relay benchmark: N RTSP viewers (TCP interleaved and UDP) pull one 4 Mbit/s H.264 camera
# through QProxy from the qss-sim stand-in (paced in real time); then the same byte rate through
# socat as the floor, and the same clip from GStreamer's RTSP server (one shared pipeline) as
# the alternative a user might run. Everything on 127.0.0.1. Prints markdown tables.
#   bench/run-bench.sh [N ...]           default: 10 30 100 300 500 1000
# Environment: SECONDS_PER_RUN (default 10), BUILD (default build-bench), SKIP_PROXY=1, SKIP_SOCAT=1,
# SKIP_GST=1, QPROXY (default: the proxy of BUILD; another build's binary to compare with),
# CLIENTS (default "rtsp udp"): the proxy's viewers, any of rtsp (interleaved), udp,
# ws (WebSocket players, one Node process with npm ws) and tunnel (RTSP over HTTP);
# GST_CLIENTS (default "rtsp udp"); METRICS (default off): off, on (the proxy serves metrics
# through QPROXY_METRICS and is scraped during the window; the scrape time is reported) or both
# (each proxy run twice, without and with metrics, and their CPU per GB compared).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-bench}"
WINDOW="${SECONDS_PER_RUN:-10}"
COUNTS=("$@")
((${#COUNTS[@]})) || COUNTS=(10 30 100 300 500 1000)
# Three descriptors per viewer in the proxy alone, three in the client over UDP (RTSP, RTP, RTCP).
ulimit -n "$(ulimit -Hn)"

# The normal optimised build (as ./run build), no sanitizers, no tests.
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_SANITIZE=OFF -DQP_TESTS=OFF >"$BUILD/build.log"
ninja -C "$BUILD" -j2 QProxy qss-sim >>"$BUILD/build.log" || { tail -30 "$BUILD/build.log" >&2; exit 1; }
g++ -O2 -std=c++20 -Wall -Wextra -Werror -pthread "$ROOT/bench/rtsp-bench.cpp" -o "$BUILD/rtsp-bench"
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
# GStreamer's server plays a file once: the same clip six times over (2 minutes) in Matroska.
GST_CLIP="$MEDIA/bench_4m_2min.mkv"
if [[ ! -s "$GST_CLIP" ]]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y -framerate 25 -i "$CLIP" -c copy "$MEDIA/bench_4m.mkv"
  for _ in 1 2 3 4 5 6; do echo "file 'bench_4m.mkv'"; done >"$MEDIA/loop.txt"
  ffmpeg -hide_banner -loglevel error -nostdin -y -f concat -safe 0 -i "$MEDIA/loop.txt" -c copy "$GST_CLIP.tmp.mkv"
  mv "$GST_CLIP.tmp.mkv" "$GST_CLIP"
fi
CLIP_MBITS=$(awk -v b="$(stat -c %s "$CLIP")" 'BEGIN { printf "%.2f", b * 8 / 20 / 1e6 }')

# A port free for TCP and UDP on every address (the proxy's UDP port shares the range; other
# benches on the machine may hold ports of it), from base + a step of this run's own.
free_port() {
  local p used; used=" $(ss -Htuan 2>/dev/null | awk '{ n = split($5, a, ":"); printf "%s ", a[n] }') "
  for p in $(seq $(($1 + $$ % 40 * 5)) $(($1 + 400))); do
    [[ "$used" == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
# A process that is gone counts 0 (its row then says so) instead of stopping the run.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Nanoseconds on a CPU of single-threaded processes, summed in one pass: socat's children
# each use less than a clock tick.
cpu_ns_sum() { local f=(); for k in "$@"; do f+=("/proc/$k/schedstat"); done; cat "${f[@]}" 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
pss_kb_sum() { local f=(); for k in "$@"; do f+=("/proc/$k/smaps_rollup"); done; cat "${f[@]}" 2>/dev/null | awk '$1 == "Pss:" { s += $2 } END { printf "%.0f\n", s }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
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
declare -A CPUGB  # "relay:N" -> CPU s per GB, for the comparison table
# One table row from the client's JSON and the relay's figures; records CPU per GB.
row() {
  local label=$1 key=$2 n=$3 out=$4 cpu=$5 tick=$6 mem=$7 threads=$8 source=$9
  local line
  line="$(awk -v label="$label" -v n="$n" -v mb="$(json "$out" mbits)" -v cpu="$cpu" -v tick="$tick" -v bytes="$(json "$out" bytes)" \
      -v span="$SPAN" -v win="$WINDOW" -v mem="$mem" -v th="$threads" -v loss="$(json "$out" loss_pct)" -v src="$source" \
      -v p50="$(json "$out" delay_p50_ms)" -v p99="$(json "$out" delay_p99_ms)" -v play="$(json "$out" playing_at_end)" \
      'BEGIN { gb = bytes / 1e9; printf "| %s | %d (%d playing) | %.0f | %.2f | %s | %s | %.3f | %.2f / %.2f | %s |", label, n, play, mb, (gb > 0 ? cpu / tick / span / (gb / win) : 0), mem, th, loss, p50, p99, src }')"
  ROWS+=("$line")
  CPUGB["$key:$n"]=$(awk -F'|' '{ gsub(/ /, "", $5); print $5 }' <<<"$line")
  echo "$line" >&2
}
cpu_pct() { awk -v c="$1" -v tick="$2" -v span="$SPAN" 'BEGIN { printf "%.0f", 100 * c / tick / span }'; }

declare -A SCRAPE  # "kind:N" -> scrape time and size of /metrics during the window
# Five scrapes of /metrics one after the other: the median time in ms and the size.
scrape() {
  local i times=() size=0 t
  for i in 1 2 3 4 5; do
    read -r t size < <(curl -s -o /dev/null --max-time 10 -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$1/metrics")
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v size="$size" 'NR == 3 { printf "%.1f ms (%d bytes)", $1 * 1000, size }'
}

run_proxy() {
  local n=$1 kind=${2:-rtsp} metrics=${3:-off} dir="$BUILD/bench-run-${2:-rtsp}-$1-${3:-off}" pass
  rm -rf "$dir"; mkdir -p "$dir"
  pass="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  "$BUILD/tools/qss-sim/qss-sim" --port 0 --users "bench:$pass" --camera "cam=$CLIP" --report-interval 0 \
    >"$dir/sim.out" 2>"$dir/sim.log" &
  local sim=$!; PIDS+=("$sim")
  local simport=""
  for _ in $(seq 1 100); do simport="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.out")"; [[ -n "$simport" ]] && break; sleep 0.1; done
  local port; port=$(free_port 19554)
  cp "${QPROXY:-$BUILD/app/QProxy}" "$dir/QProxy"
  local mport=""; [[ "$metrics" == on ]] && mport=$(free_port 19950)
  # Every viewer comes from 127.0.0.1: no cap on connections per address (1000 by default).
  ( cd "$dir" && export QPROXY_MAX_PER_ADDRESS=0 && [[ -n "$mport" ]] && export QPROXY_METRICS="127.0.0.1:$mport"
    exec ./QProxy -t "$port" -w "$port" -u "$(free_port 19600)" -a 127.0.0.1 ) >"$dir/proxy.out" 2>&1 &
  local proxy=$!; PIDS+=("$proxy")
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  local rss0; rss0=$(status_kb "$proxy" VmRSS)
  local warm=$((3 + n / 100))
  case "$kind" in
    ws) NODE_PATH="$ROOT/tests/node/node_modules" node "$ROOT/bench/ws-bench.js" \
          "ws://127.0.0.1:$port/socket?svr=localhost:$simport&src=cam&publicauth=bench:$pass" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
    udp) "$BENCH" udp "rtsp://bench:$pass@127.0.0.1:$port/localhost:$simport/cam" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
    tunnel) "$BENCH" tunnel "rtsp://bench:$pass@127.0.0.1:$port/localhost:$simport/cam" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
    *) "$BENCH" play "rtsp://bench:$pass@127.0.0.1:$port/localhost:$simport/cam" "$n" "$WINDOW" "$warm" >"$dir/client.json" & ;;
  esac
  local client=$!
  sleep "$((warm + 1))"
  local c0 s0; c0=$(cpu_ticks "$proxy"); s0=$(cpu_ticks "$sim")
  sleep "$HALF"
  local rss1 threads; rss1=$(status_kb "$proxy" VmRSS); threads=$(status_kb "$proxy" Threads)
  sleep "$HALF"
  local c1 s1; c1=$(cpu_ticks "$proxy"); s1=$(cpu_ticks "$sim")
  # Scraped after the CPU sample, so that the figure compares the counting alone.
  [[ -n "$mport" ]] && SCRAPE["$kind:$n"]="$(scrape "$mport")"
  wait "$client" || true
  local out; out="$(cat "$dir/client.json")"
  local alive=""
  kill -0 "$proxy" 2>/dev/null || alive=", proxy gone before the end"
  kill -0 "$sim" 2>/dev/null || alive="$alive, qss-sim gone before the end"
  kill "$proxy" "$sim" 2>/dev/null || true
  wait "$proxy" "$sim" 2>/dev/null || true
  local label="QProxy (TCP)"
  case "$kind" in ws) label="QProxy WebSocket" ;; tunnel) label="QProxy RTSP/HTTP tunnel" ;; udp) label="QProxy (UDP)" ;; esac
  label="$label$alive"
  local key="qproxy-$kind"
  [[ "$metrics" == on ]] && { label="$label, metrics on"; key="$key-metrics"; }
  # Links the stand-in found behind (it then skips them to the next key frame, so their loss
  # shows as missing bytes, not as RTP gaps).
  local behind; behind=$(grep -c "live media skipped" "$dir/sim.log" || true)
  row "$label" "$key" "$n" "$out" "$((c1 - c0))" "$TICK" "$(((rss1 - rss0) / n))" "$threads" \
    "qss-sim $(cpu_pct $((s1 - s0)) "$TICK") %$( ((behind)) && echo ", $behind times a link behind")"
}

# GStreamer's RTSP server with one shared media pipeline; kind rtsp (interleaved) or udp.
run_gst() {
  local n=$1 kind=$2 dir="$BUILD/bench-gst-$2-$1"
  rm -rf "$dir"; mkdir -p "$dir"
  local port; port=$(free_port 19900)
  /usr/bin/python3 "$ROOT/bench/gst-rtsp-server.py" "$port" "$GST_CLIP" >"$dir/gst.out" 2>"$dir/gst.log" &
  local gst=$!; PIDS+=("$gst")
  for _ in $(seq 1 100); do grep -q listening "$dir/gst.out" 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  local rss0; rss0=$(status_kb "$gst" VmRSS)
  local warm=$((3 + n / 100)) mode=play; [[ "$kind" == udp ]] && mode=udp
  "$BENCH" "$mode" "rtsp://127.0.0.1:$port/cam" "$n" "$WINDOW" "$warm" >"$dir/client.json" &
  local client=$!
  sleep "$((warm + 1))"
  local c0; c0=$(cpu_ticks "$gst")
  sleep "$HALF"
  local rss1 threads; rss1=$(status_kb "$gst" VmRSS); threads=$(status_kb "$gst" Threads)
  sleep "$HALF"
  local c1; c1=$(cpu_ticks "$gst")
  wait "$client" || true
  local out; out="$(cat "$dir/client.json")"
  kill "$gst" 2>/dev/null || true
  wait "$gst" 2>/dev/null || true
  local label="GStreamer RTSP server (TCP)"; [[ "$kind" == udp ]] && label="GStreamer RTSP server (UDP)"
  row "$label" "gst-$kind" "$n" "$out" "$((c1 - c0))" "$TICK" "$(((rss1 - rss0) / n))" "$threads" "in process"
}

run_socat() {
  local n=$1 dir="$BUILD/bench-socat-$1"
  rm -rf "$dir"; mkdir -p "$dir"
  local sport rport; sport=$(free_port 19700); "$BENCH" serve "$sport" 4 & local src=$!; PIDS+=("$src")
  sleep 0.3
  rport=$(free_port 19800)
  # nodelay on both sides, as the proxy has it: otherwise Nagle and delayed ACKs add 40 ms stalls.
  if [[ -n "$SOCAT" ]]; then
    socat "TCP-LISTEN:$rport,bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay" "TCP:127.0.0.1:$sport,nodelay" 2>/dev/null &
  else
    "$BENCH" relay "$rport" "$sport" &
  fi
  local relay=$!; PIDS+=("$relay")
  sleep 0.3
  local warm=$((3 + n / 100))
  "$BENCH" raw "127.0.0.1:$rport" "$n" "$WINDOW" "$warm" >"$dir/client.json" &
  local client=$!
  sleep "$((warm + 1))"
  # socat forks one process per connection: sum them.
  local kids c0=0 c1=0 pss=0 s0 s1
  kids=$(pgrep -P "$relay" || true)
  c0=$(cpu_ns_sum $kids); s0=$(cpu_ticks "$src")
  sleep "$HALF"
  pss=$(pss_kb_sum $kids)
  sleep "$HALF"
  c1=$(cpu_ns_sum $kids); s1=$(cpu_ticks "$src")
  wait "$client" || true
  local out; out="$(cat "$dir/client.json")"
  kill "$relay" "$src" 2>/dev/null || true
  for k in $kids; do kill "$k" 2>/dev/null || true; done
  wait "$relay" "$src" 2>/dev/null || true
  row "$FLOOR" socat "$n" "$out" "$((c1 - c0))" 1000000000 "$((pss / n)) (PSS)" "$(echo "$kids" | wc -w) procs" \
    "source $(cpu_pct $((s1 - s0)) "$TICK") %"
}

# socat when installed; otherwise rtsp-bench's copy relay of the same shape stands in for it.
SOCAT="$(command -v socat || true)"
FLOOR="socat (floor)"; [[ -n "$SOCAT" ]] || FLOOR="copy relay (floor, socat's shape)"
LOAD0="$(cut -d' ' -f1-3 /proc/loadavg)"
case "${METRICS:-off}" in on) MODES=(on) ;; both) MODES=(off on) ;; *) MODES=(off) ;; esac
[[ -n "${SKIP_PROXY:-}" ]] || for kind in ${CLIENTS:-rtsp udp}; do for n in "${COUNTS[@]}"; do
  for mode in "${MODES[@]}"; do run_proxy "$n" "$kind" "$mode"; done; done; done
[[ -n "${SKIP_SOCAT:-}" ]] || for n in "${COUNTS[@]}"; do run_socat "$n"; done
[[ -n "${SKIP_GST:-}" ]] || for kind in ${GST_CLIENTS:-rtsp udp}; do for n in "${COUNTS[@]}"; do run_gst "$n" "$kind"; done; done

echo
echo "Clip: $CLIP_MBITS Mbit/s H.264 1280x720 25 fps; window ${WINDOW} s per run; $(nproc) cores; $(date -u +%F)"
echo "Load average before / after: $LOAD0 / $(cut -d' ' -f1-3 /proc/loadavg); floor: $FLOOR"
echo
echo "| relay | viewers | relayed Mbit/s | CPU s per GB | RSS KiB per viewer | threads | loss % | added delay p50 / p99 ms | source CPU (% of a core) |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
echo "CPU per relayed GB, QProxy against the others (below 1: QProxy needs less):"
echo
echo "| viewers | QProxy TCP / floor | QProxy TCP / GStreamer TCP | QProxy UDP / GStreamer UDP |"
echo "|---|---|---|---|"
ratio() { awk -v a="${CPUGB[$1]:-}" -v b="${CPUGB[$2]:-}" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
for n in "${COUNTS[@]}"; do
  echo "| $n | $(ratio "qproxy-rtsp:$n" "socat:$n") | $(ratio "qproxy-rtsp:$n" "gst-rtsp:$n") | $(ratio "qproxy-udp:$n" "gst-udp:$n") |"
done

if [[ "${METRICS:-off}" != off && -z "${SKIP_PROXY:-}" ]]; then
  echo
  echo "Metrics: CPU per GB with metrics on / off (1.00: no cost), and the time of one scrape of /metrics:"
  echo
  echo "| viewers | transport | on / off | scrape time (median of 5) |"
  echo "|---|---|---|---|"
  for kind in ${CLIENTS:-rtsp udp}; do for n in "${COUNTS[@]}"; do
    echo "| $n | $kind | $(ratio "qproxy-$kind-metrics:$n" "qproxy-$kind:$n") | ${SCRAPE[$kind:$n]:--} |"
  done; done
fi
