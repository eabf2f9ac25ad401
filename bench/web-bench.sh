#!/usr/bin/env bash
# Web interface benchmark: QProxy beside nginx (nginx-light) serving the same web folder, both
# measured with wrk on loopback. Prints a markdown table. Not a test; runs nowhere automatically.
#   bench/web-bench.sh                      (5 s per row; SECONDS_PER_RUN=10 for longer)
# Rows: a static file (keep-alive, and a new connection per request), a template page
# (connection per request), a logged-in camera list through qss-sim, and the download of a
# 50 MB recording. Columns: pages/s (or MB/s), and for QProxy the CPU seconds used in the
# row, its resident set afterwards and its thread count.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-bench"
SECS="${SECONDS_PER_RUN:-5}"
CONNS="${CONNECTIONS:-16}"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || { echo "web-bench: $tool is missing" >&2; exit 2; }
done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_TESTS=OFF >/dev/null
ninja -C "$BUILD" QProxy qss-sim >/dev/null
WORK="$(mktemp -d /tmp/qpwebbench.XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

bash "$ROOT/tools/make-media.sh" "$BUILD/media" >/dev/null
mkdir -p "$WORK/rec"
head -c 50000000 /dev/urandom > "$WORK/rec/big_50MB.mp4"
"$BUILD/tools/qss-sim/qss-sim" --port 0 --users bench:bench --camera "front=$BUILD/media/h264_320x240.h264" \
  --set "front.recordings=$WORK/rec" --fast >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
for _ in $(seq 1 100); do SIM_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/sim.out")"; [[ -n "$SIM_PORT" ]] && break; sleep 0.1; done

mkdir -p "$WORK/proxy"
cp "$BUILD/app/QProxy" "$WORK/proxy/"
cp -r "$BUILD/app/web" "$WORK/proxy/web"
cp "$WORK/rec/big_50MB.mp4" "$WORK/proxy/web/"
QP_PORT="$(free_port)"
( cd "$WORK/proxy" && exec ./QProxy -t "$(free_port)" -w "$QP_PORT" "localhost:$SIM_PORT" -u "$(free_port)" -L 1 ) \
  >"$WORK/proxy.out" 2>&1 &
QP_PID=$!
PIDS+=($QP_PID)
wait_port "$QP_PORT"

# nginx workers run as an unprivileged user: they must be able to read the folder.
chmod -R a+rX "$WORK"
NG_PORT="$(free_port)"
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/html;
  types { text/css css; text/javascript js; text/html html; video/mp4 mp4; }
  client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$NG_PORT; root $WORK/proxy/web; }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
wait_port "$NG_PORT"

cpu() { awk '{print $14 + $15}' "/proc/$QP_PID/stat"; }
tick="$(getconf CLK_TCK)"
status() { awk '/^VmRSS/{r=$2} /^Threads/{t=$2} END{print r" KiB, "t" threads"}' "/proc/$QP_PID/status"; }
# Requests per second; a run with any non-2xx answer or socket error does not count.
rps() {
  local out; out="$(wrk -t2 -c"$CONNS" -d"${SECS}s" "$@" 2>/dev/null)"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "errors"; return; fi
  awk '/Requests\/sec/{printf "%.0f", $2}' <<<"$out"
}

SES="$(curl -s "http://127.0.0.1:$QP_PORT/streams.html?publicauth=bench:bench" | sed -n 's/.*data-ses="\([0-9a-f]*\)".*/\1/p' | head -1)"
[[ -n "$SES" ]] || { echo "web-bench: login through qss-sim failed" >&2; exit 1; }

echo "| load | QProxy | nginx | QProxy/nginx | QProxy CPU s | QProxy after |"
echo "|---|---:|---:|---:|---:|---|"
row() {  # label, QProxy path, nginx path (or -), extra wrk args
  local label="$1" qp="$2" ng="$3"; shift 3
  local c0 c1 a b ratio
  c0="$(cpu)"
  a="$(rps "$@" "http://127.0.0.1:$QP_PORT/$qp")"
  c1="$(cpu)"
  if [[ "$ng" != "-" ]]; then b="$(rps "$@" "http://127.0.0.1:$NG_PORT/$ng")"; ratio="$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", b ? a/b : 0}')"; else b="-"; ratio="-"; fi
  echo "| $label | $a/s | $b/s | $ratio | $(awk -v d=$((c1 - c0)) -v t="$tick" 'BEGIN{printf "%.1f", d/t}') | $(status) |"
}
row "static style.css, keep-alive" style.css style.css
row "static style.css, new connection each" style.css style.css -H "Connection: close"
row "template auth.html, new connection each" auth.html auth.html -H "Connection: close"
row "camera list (logged in, through qss-sim)" "streams.html?ses=$SES" - -H "Connection: close"

mbps() {  # URL -> MB/s of one download
  curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "$1" | awk '{printf "%.0f", $1 / $2 / 1e6}'
}
c0="$(cpu)"
a="$(mbps "http://127.0.0.1:$QP_PORT/d.html?ses=$SES&src=front&download=big_50MB.mp4")"
c1="$(cpu)"
b="$(mbps "http://127.0.0.1:$NG_PORT/big_50MB.mp4")"
echo "| download 50 MB recording (QProxy: from qss-sim; nginx: the file) | $a MB/s | $b MB/s | $(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", b ? a/b : 0}') | $(awk -v d=$((c1 - c0)) -v t="$tick" 'BEGIN{printf "%.1f", d/t}') | $(status) |"
