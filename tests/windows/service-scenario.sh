#!/usr/bin/env bash
# The Windows service end to end under Wine: install (quoted path in the registry),
# start on a QProxy.cfg with high loopback ports, an RTSP OPTIONS and a play through the
# service from the Linux qss-sim stand-in, a web login, the test converter's page (a batch file started by
# the service), stop (logged, listeners closed, exit code),
# remove while running, and the service gone (1060).
#   tests/windows/service-scenario.sh BUILD_WIN QSS_SIM_BINARY
# Needs WINEPREFIX set up by the caller (./run wintest) with a wineserver kept alive.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
SIM_BIN="$2"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# A service left by an interrupted run would make install fail (and Wine starts it on boot).
wine sc stop QuorvelProxy >/dev/null 2>&1 || true
wine sc delete QuorvelProxy >/dev/null 2>&1 || true

# A folder with a space: an unquoted service path would break here.
DIR="$BUILD/service test"
rm -rf "$DIR" && mkdir -p "$DIR"
cp "$BUILD/app/QProxy.exe" "$BUILD/app/testbat.bat" "$DIR/"
cp -r "$BUILD/app/web" "$DIR/"
LOGS="$BUILD/service-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"

failures=0
check() {  # check NAME CONDITION-COMMAND...
  local name="$1"; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" <<<"$1"; }
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    port_busy "$p" || { echo "$p"; return; }
  done
  return 1
}
wait_until() {  # wait_until SECONDS COMMAND...: polls every 0.2 s
  local limit=$(($1 * 5)); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.2; done
  return 1
}
svc_state() { wine sc query QuorvelProxy 2>&1 | tr -d '\r' || true; }
is_stopped() { has "$(svc_state)" "STOPPED"; }
port_closed() { ! port_busy "$1"; }

# The stand-in streaming server with one H.264 camera.
MEDIA="$BUILD/media"
bash "$ROOT/tools/make-media.sh" "$MEDIA" >/dev/null
PASSWORD="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
( umask 077; printf '[users]\nwin = %s\n[camera front]\nmedia = %s/h264_320x240.h264\n' "$PASSWORD" "$MEDIA" \
    > "$LOGS/qss-sim.ini" )
"$SIM_BIN" --config "$LOGS/qss-sim.ini" --port 0 >"$LOGS/qss-sim.out" 2>"$LOGS/qss-sim.log" &
SIM_PID=$!
cleanup() {
  wine sc stop QuorvelProxy >/dev/null 2>&1 || true
  wine sc delete QuorvelProxy >/dev/null 2>&1 || true
  kill -TERM "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
}
trap cleanup EXIT
SIM_PORT=""
for _ in $(seq 1 100); do
  SIM_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$LOGS/qss-sim.out")"
  [[ -n "$SIM_PORT" ]] && break
  sleep 0.1
done
[[ -n "$SIM_PORT" ]] || { echo "qss-sim did not start" >&2; cat "$LOGS/qss-sim.log" >&2; exit 1; }

RTSP_PORT="$(free_port)"; WEB_PORT="$(free_port)"; UDP_PORT="$(free_port)"
# The web port's pages ask the stand-in (the server word after -w).
printf ' QProxy.exe -t %s -w %s localhost:%s -u %s -a 127.0.0.1' "$RTSP_PORT" "$WEB_PORT" "$SIM_PORT" "$UDP_PORT" \
  > "$DIR/QProxy.cfg"
cfg_before="$(cat "$DIR/QProxy.cfg")"

cd "$DIR"
out="$(wine QProxy.exe install 2>&1 | tr -d '\r')" || true
echo "$out" > "$LOGS/install.txt"
check "install succeeds" has "$out" "Service Installation Successful."
check "install keeps the existing QProxy.cfg" has "$out" "Using existing config file"
check "QProxy.cfg unchanged" test "$(cat "$DIR/QProxy.cfg")" = "$cfg_before"

reg="$(wine reg query 'HKLM\System\CurrentControlSet\Services\QuorvelProxy' 2>&1 | tr -d '\r')"
echo "$reg" > "$LOGS/reg.txt"
check "ImagePath is the quoted module path" grep -qE 'ImagePath +REG_(EXPAND_)?SZ +"[^"]*\\service test\\QProxy\.exe"$' <<<"$reg"
check "start type automatic (2)" grep -qE 'Start +REG_DWORD +0x2$' <<<"$reg"
check "type own process (0x10)" grep -qE 'Type +REG_DWORD +0x10$' <<<"$reg"
check "error control normal (1)" grep -qE 'ErrorControl +REG_DWORD +0x1$' <<<"$reg"

# Started from another folder: the service must still find its folder by itself.
cd "$BUILD"
out="$(wine "$DIR/QProxy.exe" start 2>&1 | tr -d '\r')" || true
check "start succeeds" has "$out" "Service Started Successfully."
check "the service listens on the configured port" wait_until 20 port_busy "$RTSP_PORT"
check "state RUNNING" wait_until 10 eval 'has "$(svc_state)" RUNNING'

rtsp() {  # rtsp REQUEST-TEXT: the reply's header from the service's RTSP port
  python3 - "$RTSP_PORT" "$1" <<'PY' || true
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.argv[2].encode())
data = b""
while b"\r\n\r\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.decode(errors="replace"))
PY
}
reply="$(rtsp $'OPTIONS rtsp://127.0.0.1/qss1/cam7 RTSP/1.0\r\nCSeq: 2\r\n\r\n')"
check "OPTIONS answered 200" has "$reply" "RTSP/1.0 200 OK"
reply="$(rtsp $'DESCRIBE rtsp://127.0.0.1/localhost:'"$SIM_PORT"$'/front RTSP/1.0\r\nCSeq: 3\r\n\r\n')"
echo "$reply" > "$LOGS/describe-without-user.txt"
check "DESCRIBE without a user: 401 with Server: QuorvelProxy/2.3.1.0.W" \
  has "$(tr -d '\r' <<<"$reply")" $'RTSP/1.0 401 Unauthorized\nCSeq: 3\nServer: QuorvelProxy/2.3.1.0.W\n'

URL="rtsp://win:$PASSWORD@127.0.0.1:$RTSP_PORT/localhost:$SIM_PORT/front"
probe="$(timeout 40 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height \
  -of csv=p=0 "$URL" 2>"$LOGS/ffprobe.err" || true)"
check "ffprobe plays H.264 320x240 through the service" has "$probe" "h264,320,240"

# The web interface: a login issues a session id, and the id alone opens a camera's page.
WEB="http://127.0.0.1:$WEB_PORT"
page="$(curl -s --max-time 20 "$WEB/streams.html?publicauth=win:$PASSWORD" 2>/dev/null || true)"
echo "$page" > "$LOGS/streams.html"
ses="$(grep -o 'data-ses="[0-9a-f]*"' <<<"$page" | head -1 | cut -d'"' -f2 || true)"
check "web login issues a session" test -n "$ses"
page="$(curl -s --max-time 20 "$WEB/view.html?ses=$ses&src=front" 2>/dev/null || true)"
echo "$page" > "$LOGS/view.html"
check "the session alone opens the camera's page" has "$page" "320 &times; 240"

# The test converter: a batch file the service starts on its pipes, streamed back chunked.
body="$(curl -s --max-time 30 "http://win:$PASSWORD@127.0.0.1:$WEB_PORT/localhost:$SIM_PORT/front/livestr.txt" \
  2>"$LOGS/curl.err" | tr -d '\r' || true)"
echo "$body" > "$LOGS/livestr.txt"
check "livestr.txt: the batch converter got the proxy's URL, password hidden" \
  has "$body" "testbat arguments=1 url=rtsp://win:****@127.5.0.5:$RTSP_PORT/localhost:$SIM_PORT/front"
check "livestr.txt: streamed to its last line" has "$body" "line 0050 of the test stream"

out="$(wine "$DIR/QProxy.exe" stop 2>&1 | tr -d '\r')" || true
check "stop succeeds" has "$out" "Service Stopped Successfully."
check "state STOPPED" wait_until 20 is_stopped
state="$(svc_state)"
echo "$state" > "$LOGS/stopped.txt"
check "exit code 0 reported" grep -qE 'WIN32_EXIT_CODE +: 0 ' <<<"$state"
check "main port closed" port_closed "$RTSP_PORT"
check "web port closed" port_closed "$WEB_PORT"
log="$(tr -d '\r' < "$DIR/QPRX.log")"
check "log: Service STOP Requested." has "$log" "SRVC INFO Service STOP Requested."
check "log: runs as a service" has "$log" "This program runs as a service:"
check "log: Indicating SERVICE_RUNNING" has "$log" "Indicating SERVICE_RUNNING"
check "log: all threads closed" has "$log" "All connections & threads closed successfully."
check "log: Program Terminated." has "$log" "Program Terminated."
check "logs beside the program, not in System32" test -f "$DIR/QPRX.log"

# remove while running: stops first, then deletes.
out="$(wine "$DIR/QProxy.exe" start 2>&1 | tr -d '\r')" || true
check "second start" has "$out" "Service Started Successfully."
wait_until 20 port_busy "$RTSP_PORT" || true
out="$(wine "$DIR/QProxy.exe" remove 2>&1 | tr -d '\r')" || true
echo "$out" > "$LOGS/remove.txt"
check "remove stops the running service" has "$out" "Service Stopped Successfully."
check "remove deletes it" has "$out" "Service Deletion Successful."
wait_until 20 port_closed "$RTSP_PORT" || true
service_gone() { ! wine reg query 'HKLM\System\CurrentControlSet\Services\QuorvelProxy' >/dev/null 2>&1; }
check "the service entry is gone" wait_until 20 service_gone
out="$(wine "$DIR/QProxy.exe" stop 2>&1 | tr -d '\r')" || true
check "stop of a removed service: 1060 (does not exist)" has "$out" "Could not open service. Error code 1060."

cp "$DIR/QPRX.log" "$LOGS/" 2>/dev/null || true
if ((failures)); then echo "service scenario: $failures check(s) failed (logs in $LOGS)"; exit 1; fi
echo "service scenario: all checks passed"
