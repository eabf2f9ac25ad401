#!/usr/bin/env bash
# The demo: the qss-sim stand-in with four cameras behind QProxy, on this machine only.
#   tools/demo.sh [BUILD_DIR]        (./run demo installs, builds and then calls this)
# Environment: DEMO_RTSP_PORT (default: first free from 8554), DEMO_WEB_PORT (default: first free
# from 8080), DEMO_UDP_PORT (default 8544),
# DEMO_PASSWORD (default: a fresh random one). Ctrl-C stops the programs.
# HTTPS, WSS and RTSPS come from HAProxy in front (deploy/haproxy/qproxy.cfg) with a self-signed
# certificate made at the first start: DEMO_HTTPS_PORT (default: first free from 8443),
# DEMO_RTSPS_PORT (default: first free from 8322). DEMO_TLS=0: plain only, no HAProxy.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
PROXY_BIN="$BUILD/app/QProxy"
SIM_BIN="$BUILD/tools/qss-sim/qss-sim"
for b in "$PROXY_BIN" "$SIM_BIN"; do
  [[ -x "$b" ]] || { echo "demo: $b is missing; build first (./run build)" >&2; exit 2; }
done

DEMO="$BUILD/demo"
MEDIA="$BUILD/media"
mkdir -p "$DEMO"
bash "$ROOT/tools/make-media.sh" "$MEDIA" >/dev/null

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
RTSP_PORT="${DEMO_RTSP_PORT:-}"
if [[ -z "$RTSP_PORT" ]]; then
  for p in $(seq 8554 8574); do port_busy "$p" || { RTSP_PORT=$p; break; }; done
fi
[[ -n "$RTSP_PORT" ]] || { echo "demo: no free port in 8554-8574; set DEMO_RTSP_PORT" >&2; exit 1; }
WEB_PORT="${DEMO_WEB_PORT:-}"
if [[ -z "$WEB_PORT" ]]; then
  for p in $(seq 8080 8099); do port_busy "$p" || { WEB_PORT=$p; break; }; done
fi
[[ -n "$WEB_PORT" ]] || { echo "demo: no free port in 8080-8099; set DEMO_WEB_PORT" >&2; exit 1; }
UDP_PORT="${DEMO_UDP_PORT:-8544}"
TLS="${DEMO_TLS:-1}"
if [[ "$TLS" != 0 ]]; then
  command -v haproxy >/dev/null || { echo "demo: haproxy is missing (./run deps), or set DEMO_TLS=0" >&2; exit 2; }
  HTTPS_PORT="${DEMO_HTTPS_PORT:-}"
  if [[ -z "$HTTPS_PORT" ]]; then
    for p in $(seq 8443 8463); do port_busy "$p" || { HTTPS_PORT=$p; break; }; done
  fi
  RTSPS_PORT="${DEMO_RTSPS_PORT:-}"
  if [[ -z "$RTSPS_PORT" ]]; then
    for p in $(seq 8322 8342); do port_busy "$p" || { RTSPS_PORT=$p; break; }; done
  fi
  [[ -n "$HTTPS_PORT" && -n "$RTSPS_PORT" ]] || { echo "demo: no free HTTPS/RTSPS port; set DEMO_HTTPS_PORT and DEMO_RTSPS_PORT" >&2; exit 1; }
fi
USER_NAME=demo
PASSWORD="${DEMO_PASSWORD:-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')}"
# It travels inside the RTSP URL and the stand-in's INI file: letters, digits, '.', '_', '-' only.
[[ "$PASSWORD" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "demo: DEMO_PASSWORD may hold letters, digits, '.', '_' and '-' only" >&2; exit 2; }

SIM_PID="" PROXY_PID="" HAPROXY_PID=""
stop() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  for pid in $HAPROXY_PID $PROXY_PID $SIM_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $HAPROXY_PID $PROXY_PID $SIM_PID; do
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "demo: stopped (logs in $DEMO)"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The stand-in: H.264 with audio, H.265, a camera with GPS, and one that is offline.
# The password goes in a file that only we can read, not on a command line.
CFG="$DEMO/qss-sim.ini"
( umask 077; cat > "$CFG" <<EOF
[users]
$USER_NAME = $PASSWORD
[camera front]
title = Front door (H.264 720p + G.711 audio)
media = $MEDIA/h264_1280x720.h264
audio = $MEDIA/pcma_8k.alaw
audio_codec = pcma
ptz_mask = 0x3ff
profiles = Main,Sub
cameras = 1:Front,2:Side
snapshot = $MEDIA/snapshot.jpg
recordings = $MEDIA/rec
[camera hevc]
title = Yard (H.265)
media = $MEDIA/h265_320x240.h265
codec = h265
[camera gps]
title = Van (H.264 + GPS)
media = $MEDIA/h264_320x240.h264
nmea = $MEDIA/gps.nmea
[camera back]
title = Back door (offline)
media = $MEDIA/h264_320x240.h264
online = 0
EOF
)
"$SIM_BIN" --config "$CFG" --port 0 >"$DEMO/qss-sim.out" 2>"$DEMO/qss-sim.log" &
SIM_PID=$!
SIM_PORT=""
for _ in $(seq 1 100); do
  SIM_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$DEMO/qss-sim.out")"
  [[ -n "$SIM_PORT" ]] && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$DEMO/qss-sim.log" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$SIM_PORT" ]] || { echo "demo: qss-sim did not start" >&2; exit 1; }

# QProxy keeps its configuration and logs beside itself: run a copy in the demo folder.
cp "$PROXY_BIN" "$DEMO/QProxy"
# Converter scripts, their output folders and hls.js (from the pinned npm packages, when
# installed) for the HLS page.
cp "$(dirname "$PROXY_BIN")"/{*.sh,*.cmd.L} "$DEMO/"
( cd "$DEMO" && rm -rf web hls jpeg && mkdir -p hls jpeg && cp -r "$(dirname "$PROXY_BIN")/web" web &&
  { cp "$ROOT/tests/node/node_modules/hls.js/dist/hls.min.js" web/ 2>/dev/null || true; } &&
  exec ./QProxy -t "$RTSP_PORT" -w "$WEB_PORT" -u "$UDP_PORT" -v "localhost:$SIM_PORT" -a 127.0.0.1 -E 10 \
    ${HTTPS_PORT:+-x "$HTTPS_PORT"} ) \
  >"$DEMO/QProxy.out" 2>&1 &
PROXY_PID=$!
for _ in $(seq 1 100); do
  port_busy "$RTSP_PORT" && break
  kill -0 "$PROXY_PID" 2>/dev/null || { tail -20 "$DEMO/QProxy.out" >&2; exit 1; }
  sleep 0.1
done
port_busy "$RTSP_PORT" || { echo "demo: QProxy did not open port $RTSP_PORT" >&2; exit 1; }

# HAProxy terminates TLS and hands the plain stream to QProxy from 127.5.5.1, the address
# QProxy takes for its TLS front end. The demo's certificate is self-signed, made once for
# this machine's name and addresses; production uses the admin's own (README).
if [[ "$TLS" != 0 ]]; then
  HOST_NAME="$(hostname)"
  HOST_ADDR="$(hostname -I 2>/dev/null | awk '{print $1}')"
  HOST_ADDR="${HOST_ADDR:-127.0.0.1}"
  CERT="$DEMO/tls/demo.pem"
  if [[ ! -s "$CERT" ]]; then
    mkdir -p "$DEMO/tls" && chmod 700 "$DEMO/tls"
    SAN="DNS:$HOST_NAME,DNS:localhost,IP:127.0.0.1"
    for a in $(hostname -I 2>/dev/null); do SAN="$SAN,IP:$a"; done
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=$HOST_NAME" -addext "subjectAltName=$SAN" \
      -keyout "$DEMO/tls/demo.key" -out "$DEMO/tls/demo.crt" 2>/dev/null
    ( umask 077; cat "$DEMO/tls/demo.crt" "$DEMO/tls/demo.key" > "$CERT" )
  fi
  QP_CERT="$CERT" QP_HTTPS_PORT="$HTTPS_PORT" QP_RTSPS_PORT="$RTSPS_PORT" \
    QP_A_MAIN="$RTSP_PORT" QP_A_WEB="$WEB_PORT" \
    haproxy -db -f "$ROOT/deploy/haproxy/qproxy.cfg" >"$DEMO/haproxy.log" 2>&1 &
  HAPROXY_PID=$!
  for _ in $(seq 1 50); do
    port_busy "$HTTPS_PORT" && break
    kill -0 "$HAPROXY_PID" 2>/dev/null || { tail -20 "$DEMO/haproxy.log" >&2; exit 1; }
    sleep 0.1
  done
  port_busy "$HTTPS_PORT" || { echo "demo: HAProxy did not open port $HTTPS_PORT" >&2; exit 1; }
fi

BASE="rtsp://$USER_NAME:$PASSWORD@127.0.0.1:$RTSP_PORT/localhost:$SIM_PORT"
cat <<EOF

QProxy demo is running (RTSP port $RTSP_PORT, web port $WEB_PORT, UDP port $UDP_PORT; stand-in server
on 127.0.0.1:$SIM_PORT). User "$USER_NAME", password "$PASSWORD".

  In a browser (cameras, PTZ, snapshots, recordings): http://127.0.0.1:$WEB_PORT/auth.html
  Every camera live at once (the camera wall)        : http://127.0.0.1:$WEB_PORT/wall.html?publicauth=$USER_NAME:$PASSWORD

Open the streams with ffplay or VLC:

  H.264 720p + audio : ffplay -rtsp_transport tcp "$BASE/front"
  H.265              : ffplay -rtsp_transport tcp "$BASE/hevc"
  GPS as KLV (mdata) : ffplay -rtsp_transport tcp "$BASE/gps"
  offline camera     : ffplay "$BASE/back"      (answers "404 Not found" after 10 s)
  over UDP           : ffplay -rtsp_transport udp "$BASE/front"
  VLC (a build with RTSP support; Debian's package has none): vlc "$BASE/front"

The player (WebCodecs over the WebSocket relay where the browser has it, else HLS, else pictures; it says which and why)
and the share page (a token for the camera, its player and RTSP links, withdraw):
  player             : http://127.0.0.1:$WEB_PORT/player.html?src=front&publicauth=$USER_NAME:$PASSWORD
  share the camera   : http://127.0.0.1:$WEB_PORT/share.html?src=front&publicauth=$USER_NAME:$PASSWORD
  RTSP over HTTP     : ffplay -rtsp_transport http "$BASE/front"

Converted on demand by ffmpeg (HLS page: needs hls.js in web/, from "npm ci" in tests/node):
  HLS page           : http://127.0.0.1:$WEB_PORT/hls.html?svr=localhost:$SIM_PORT&src=front&publicauth=$USER_NAME:$PASSWORD
  progressive MP4    : ffplay "http://$USER_NAME:$PASSWORD@127.0.0.1:$WEB_PORT/localhost:$SIM_PORT/front/livestr.mp4"
  snapshot (JPEG)    : curl -o front.jpg "http://$USER_NAME:$PASSWORD@127.0.0.1:$WEB_PORT/localhost:$SIM_PORT/front/livestr.jpg"

ONVIF (device service http://127.0.0.1:$WEB_PORT/onvif/device_service, same user and password;
onvif-util finds the port through WS-Discovery, which the proxy answers on this machine):
  onvif-util -u $USER_NAME -p $PASSWORD 127.0.0.1      then type: get rtsp / get profiles / get time / dump

KLV packets of the GPS camera: ffmpeg -rtsp_transport tcp -i "$BASE/gps" -map 0:d -c copy -frames:d 5 -f data - | xxd
EOF
if [[ "$TLS" != 0 ]]; then
  TLS_BASE="$USER_NAME:$PASSWORD@$HOST_ADDR"
  cat <<EOF

Through TLS (HAProxy in front). Browsers give the player's WebCodecs only to secure pages, so
from other machines use these (this machine: $HOST_NAME, $HOST_ADDR):
  player             : https://$HOST_ADDR:$HTTPS_PORT/player.html?src=front&publicauth=$USER_NAME:$PASSWORD
  web interface      : https://$HOST_ADDR:$HTTPS_PORT/auth.html
  RTSPS              : ffplay "rtsps://$TLS_BASE:$RTSPS_PORT/localhost:$SIM_PORT/front"
  RTSP over HTTPS    : ffplay -rtsp_transport https "rtsp://$TLS_BASE:$HTTPS_PORT/localhost:$SIM_PORT/front"
The certificate is the demo's own, self-signed ($DEMO/tls/demo.crt): the browser warns once;
choose "Advanced", then "Proceed" (or import demo.crt as a trusted authority). ffplay does not check it.
EOF
fi
cat <<EOF
Logs: $DEMO (QPRX.log, qss-sim.log${HAPROXY_PID:+, haproxy.log}). Press Ctrl-C to stop.
EOF

# Runs until Ctrl-C, or until one of the two ends by itself.
while kill -0 "$SIM_PID" 2>/dev/null && kill -0 "$PROXY_PID" 2>/dev/null &&
  { [[ -z "$HAPROXY_PID" ]] || kill -0 "$HAPROXY_PID" 2>/dev/null; }; do sleep 1; done
echo "demo: a program ended by itself; see $DEMO" >&2
exit 1
