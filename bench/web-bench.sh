#!/usr/bin/env bash
# Web interface benchmark: QProxy beside nginx (nginx-light) serving the same web folder, both
# measured with wrk on loopback. Prints a markdown table. Not a test; runs nowhere automatically.
#   bench/web-bench.sh                      (5 s per row; SECONDS_PER_RUN=10 for longer)
#   QPROXY=/path/to/QProxy bench/web-bench.sh   (another build of QProxy, e.g. an older one)
#   QSS_SIM=/path/to/qss-sim bench/web-bench.sh (another build of the stand-in)
# Rows: a static file (keep-alive; "Connection: close" asked, which QProxy's whole-file
# answers do not honour, so wrk keeps the connection; and a new connection per request made by
# conn-bench, which closes after each answer), a template page (connection per request), two
# ONVIF answers through POST (GetSystemDateAndTime from its template alone, GetCapabilities
# with credentials, so with a link to qss-sim; nginx sends the same files on GET), a logged-in
# camera list through qss-sim, and the download of a 50 MB recording. Columns: pages/s (or
# MB/s), the CPU seconds each server used in its part of the row, and QProxy's resident set
# and thread count afterwards.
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
g++ -O2 -std=c++20 -Wall -Wextra -Werror -pthread "$ROOT/bench/conn-bench.cpp" -o "$BUILD/conn-bench"
WORK="$(mktemp -d /tmp/qpwebbench.XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
# A free port below the kernel's ephemeral range, so that no outgoing connection takes it meanwhile.
free_port() { python3 -c '
import random, socket
for _ in range(200):
    p = random.randint(20000, 32000); s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try: s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

bash "$ROOT/tools/make-media.sh" "$BUILD/media" >/dev/null
mkdir -p "$WORK/rec"
head -c 50000000 /dev/urandom > "$WORK/rec/big_50MB.mp4"
"${QSS_SIM:-$BUILD/tools/qss-sim/qss-sim}" --port 0 --users bench:bench --camera "front=$BUILD/media/h264_320x240.h264" \
  --set "front.recordings=$WORK/rec" --fast >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
for _ in $(seq 1 100); do SIM_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/sim.out")"; [[ -n "$SIM_PORT" ]] && break; sleep 0.1; done

mkdir -p "$WORK/proxy"
cp "${QPROXY:-$BUILD/app/QProxy}" "$WORK/proxy/QProxy"
cp -r "$BUILD/app/web" "$WORK/proxy/web"
cp "$WORK/rec/big_50MB.mp4" "$WORK/proxy/web/"
QP_PORT="$(free_port)"
# -S 64: more upstream links at once than wrk has connections (the ONVIF rows).
( cd "$WORK/proxy" && exec ./QProxy -t "$(free_port)" -w "$QP_PORT" "localhost:$SIM_PORT" -u "$(free_port)" -L 1 -S 64 ) \
  >"$WORK/proxy.out" 2>&1 &
QP_PID=$!
PIDS+=($QP_PID)
wait_port "$QP_PORT" || { echo "web-bench: QProxy did not start: $(tail -3 "$WORK/proxy.out")" >&2; exit 1; }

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
NG_PID=$!
PIDS+=($NG_PID)
wait_port "$NG_PORT" || { echo "web-bench: nginx did not start" >&2; exit 1; }

cpu() { awk '{print $14 + $15}' "/proc/$QP_PID/stat"; }
# nginx: its master and workers.
ngcpu() { cat "/proc/$NG_PID/stat" $(pgrep -P "$NG_PID" | sed 's|.*|/proc/&/stat|') | awk '{s += $14 + $15} END {print s}'; }
secs() { awk -v d="$1" -v t="$tick" 'BEGIN{printf "%.1f", d/t}'; }
tick="$(getconf CLK_TCK)"
status() { awk '/^VmRSS/{r=$2} /^Threads/{t=$2} END{print r" KiB, "t" threads"}' "/proc/$QP_PID/status"; }
# Requests per second; a run with any non-2xx answer or socket error does not count.
# "conn URL-path" runs conn-bench with a GET of that path instead of wrk.
rps() {
  if [[ "$1" == conn ]]; then
    local url="$2" port path out
    port="${url#http://127.0.0.1:}"; port="${port%%/*}"; path="/${url#http://127.0.0.1:*/}"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$path" > "$WORK/conn.req"
    out="$("$BUILD/conn-bench" "$port" "$SECS" "$CONNS" "$WORK/conn.req")"
    if [[ "$(sed -n 2p <<<"$out")" != 0 ]]; then echo "errors"; return; fi
    sed -n 1p <<<"$out"; return
  fi
  local out; out="$(wrk -t2 -c"$CONNS" -d"${SECS}s" "$@" 2>/dev/null)"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "errors"; return; fi
  awk '/Requests\/sec/{printf "%.0f", $2}' <<<"$out"
}
# wrk scripts that POST an ONVIF request (the answer closes the connection).
soap() {  # name, body inside s:Body, with credentials (1/0)
  local header=""
  [[ "$3" == 1 ]] && header='<s:Header><wsse:Security><wsse:UsernameToken><wsse:Username>bench</wsse:Username><wsse:Password>bench</wsse:Password></wsse:UsernameToken></wsse:Security></s:Header>'
  cat > "$WORK/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/soap+xml"
wrk.headers["Connection"] = "close"
wrk.body = [[<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">$header<s:Body>$2</s:Body></s:Envelope>]]
LUA
}
soap time '<tds:GetSystemDateAndTime xmlns:tds="http://www.onvif.org/ver10/device/wsdl"/>' 0
soap caps '<tds:GetCapabilities xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:Category>All</tds:Category></tds:GetCapabilities>' 1

SES="$(curl -s "http://127.0.0.1:$QP_PORT/streams.html?publicauth=bench:bench" | sed -n 's/.*data-ses="\([0-9a-f]*\)".*/\1/p' | head -1)"
[[ -n "$SES" ]] || { echo "web-bench: login through qss-sim failed" >&2; exit 1; }

echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo
echo "| load | QProxy | nginx | QProxy/nginx | QProxy CPU s | nginx CPU s | QProxy after |"
echo "|---|---:|---:|---:|---:|---:|---|"
row() {  # label, QProxy path, nginx path (or -), extra wrk args for both ("conn": conn-bench)
  local label="$1" qp="$2" ng="$3"; shift 3
  QARGS=("$@"); NARGS=("$@")
  row2 "$label" "$qp" "$ng"
}
row2() {  # label, QProxy path, nginx path (or -); wrk args in QARGS and NARGS
  local label="$1" qp="$2" ng="$3"
  local c0 c1 n0 n1 a b ratio ngs="-"
  c0="$(cpu)"
  a="$(rps "${QARGS[@]}" "http://127.0.0.1:$QP_PORT/$qp")"
  c1="$(cpu)"
  if [[ "$ng" != "-" ]]; then
    n0="$(ngcpu)"
    b="$(rps "${NARGS[@]}" "http://127.0.0.1:$NG_PORT/$ng")"
    n1="$(ngcpu)"
    ngs="$(secs $((n1 - n0)))"
    ratio="$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", b ? a/b : 0}')"
  else b="-"; ratio="-"; fi
  echo "| $label | $a/s | $b/s | $ratio | $(secs $((c1 - c0))) | $ngs | $(status) |"
}
row "static style.css, keep-alive" style.css style.css
row "static style.css, \"Connection: close\" asked (QProxy keeps the connection)" style.css style.css -H "Connection: close"
row "static style.css, new connection per request (conn-bench)" style.css style.css conn
row "template auth.html, new connection each" auth.html auth.html -H "Connection: close"
row "template auth.html, new connection per request (conn-bench)" auth.html auth.html conn
QARGS=(-s "$WORK/time.lua"); NARGS=(-H "Connection: close")
row2 "ONVIF GetSystemDateAndTime, POST, new connection each (nginx: the file)" onvif/device_service \
  GetSystemDateAndTime.xml
QARGS=(-s "$WORK/caps.lua")
row2 "ONVIF GetCapabilities, POST with credentials, through qss-sim (nginx: the file)" onvif/device_service \
  GetCapabilities.xml
row "camera list (logged in, through qss-sim)" "streams.html?ses=$SES" - -H "Connection: close"

mbps() {  # URL -> MB/s of one download
  curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "$1" | awk '{printf "%.0f", $1 / $2 / 1e6}'
}
c0="$(cpu)"
a="$(mbps "http://127.0.0.1:$QP_PORT/d.html?ses=$SES&src=front&download=big_50MB.mp4")"
c1="$(cpu)"
b="$(mbps "http://127.0.0.1:$NG_PORT/big_50MB.mp4")"
echo "| download 50 MB recording (QProxy: from qss-sim; nginx: the file) | $a MB/s | $b MB/s | $(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", b ? a/b : 0}') | $(secs $((c1 - c0))) | - | $(status) |"
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
