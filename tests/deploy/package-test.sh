#!/usr/bin/env bash
# The Debian packages on this machine, as an administrator meets them (root; CI):
# build, lintian, systemd-analyze; install with apt-get; owners and modes; both programs started
# as their units say (user, groups, working folder, command, limits, capabilities; no systemd
# runs here, so setpriv stands in for it); a stream played with ffprobe and a picture from a
# converter through the installed QProxy against the qss-sim stand-in; a web login and a share
# token; a relay through the installed qturnserver with turnutils_uclient; an upgrade to a
# rebuilt higher version that keeps the edited page, the saved configuration and the tokens;
# a purge that leaves nothing behind.
#   tests/deploy/package-test.sh [OUT]      (OUT: where the packages are built, default build-pkg-test/)
# Ports are picked free on loopback; whatever it installs or starts is removed at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="$(mkdir -p "${1:-$ROOT/build-pkg-test}" && cd "${1:-$ROOT/build-pkg-test}" && pwd)"
WORK="$(mktemp -d "/tmp/qp-pkgtest-$$-XXXXXX")"
PIDS=()
OWN_POLICY=""

step() { echo "== $(date +%T) $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || { echo "package-test: needs root (it installs packages); skipped"; exit 0; }
for p in qproxy qturnserver; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    fail "$p is already installed on this machine; the test will not touch it"
  fi
done

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if dpkg-query -W -f='${Status}' qproxy qturnserver 2>/dev/null | grep -q "ok"; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qproxy qturnserver >/dev/null 2>&1
  fi
  [[ -n "$OWN_POLICY" ]] && rm -f /usr/sbin/policy-rc.d
  rm -rf "$WORK"
}
trap cleanup EXIT

# Installing must not start the services where a service manager runs: policy-rc.d says no.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
  OWN_POLICY=1
fi

# N ports free on 127.0.0.1 for TCP and UDP, below the kernel's ephemeral range (32768 up): a
# port it handed out could be taken by any outgoing connection before the program binds it.
freePorts() {
  python3 - "$1" <<'EOF'
import random, socket, sys
held = []
for _ in range(1000):
    if len(held) >= int(sys.argv[1]):
        break
    port = random.randint(12000, 32000)
    t = socket.socket()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        t.bind(("127.0.0.1", port))
        u.bind(("127.0.0.1", port))
    except OSError:
        t.close(); u.close(); continue
    held += [(t, u)]
print(" ".join(str(t.getsockname()[1]) for t, u in held))
EOF
}
waitFor() {  # waitFor SECONDS COMMAND...: until the command succeeds
  local limit=$(($1 * 10)); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The value of a unit's key (the last assignment wins, as in systemd).
unitValue() { sed -n "s/^$2=//p" "/lib/systemd/system/$1.service" | tail -1; }

# Starts the unit's ExecStart in the background the way systemd would: its user and group,
# supplementary groups, working folder, umask, environment file, open-file limit, ambient
# capabilities and bounding set, no new privileges. Prints the program's pid.
startUnit() {
  local unit="$1" log="$2"
  local user group dir cmd umask nofile envfile caps=()
  user="$(unitValue "$unit" User)"
  group="$(unitValue "$unit" Group)"
  dir="$(unitValue "$unit" WorkingDirectory)"
  cmd="$(unitValue "$unit" ExecStart)"
  umask="$(unitValue "$unit" UMask)"
  nofile="$(unitValue "$unit" LimitNOFILE)"
  envfile="$(unitValue "$unit" EnvironmentFile)"
  # A container may hold root below the unit's limit; then its own hard limit stands in.
  if ! prlimit --nofile="$nofile:$nofile" true 2>/dev/null; then
    echo "note: open-file limit $nofile not allowed here, using $(ulimit -Hn)" >&2
    nofile="$(ulimit -Hn)"
  fi
  local amb bound=""
  amb="$(unitValue "$unit" AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')"
  if [[ -n "$amb" ]]; then
    caps=(--inh-caps="+$amb" --ambient-caps="+$amb")
    bound=",+$amb"
  fi
  (
    cd "$dir"
    umask "$umask"
    # shellcheck source=/dev/null
    if [[ -n "$envfile" && -e "${envfile#-}" ]]; then set -a; . "${envfile#-}"; set +a; fi
    # shellcheck disable=SC2086 # ExecStart is split into words as systemd splits it
    exec prlimit --nofile="$nofile:$nofile" setpriv --reuid="$user" --regid="$group" --init-groups \
      --no-new-privs "${caps[@]}" --bounding-set="-all$bound" -- $cmd
  ) >"$log" 2>&1 &
  echo $!
}

# Stops QProxy through its admin console: Enter twice, the password, "shutdown now".
consoleShutdown() {
  python3 - "$1" "$2" <<'EOF'
import socket, sys, time
port, password = int(sys.argv[1]), sys.argv[2]
c = socket.create_connection(("127.0.0.1", port), timeout=10)
def until(marker):
    data = b""
    deadline = time.time() + 10
    while marker not in data and time.time() < deadline:
        chunk = c.recv(4096)
        if not chunk: break
        data += chunk
    if marker not in data: sys.exit("console: no %r in %r" % (marker, data[-300:]))
c.sendall(b"\r\n\r\n"); until(b"\r\n\r\n")
c.sendall(password.encode() + b"\r\n"); until(b"---LOGGING RESUMED---")
c.sendall(b"shutdown now\r\n")
c.settimeout(5)
while c.recv(4096): pass
EOF
}
waitExit() {  # waitExit PID SECONDS
  for _ in $(seq 1 $(($2 * 10))); do kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }; sleep 0.1; done
  return 1
}

checkMode() {  # checkMode PATH OWNER:GROUP MODE
  local got
  got="$(stat -c '%U:%G %a' "$1")" || fail "$1 is missing"
  [[ "$got" == "$2 $3" ]] || fail "$1 is $got, expected $2 $3"
}

build() {  # build VERSION (empty: the tree's own)
  QPROXY_DEB_VERSION="$1" "$ROOT/deploy/build-packages.sh" "$OUT" | tail -2
}

step "build the packages"
build ""
V1="$(dpkg-parsechangelog -l "$ROOT/deploy/debian/changelog" -S Version)"
ARCH="$(dpkg-architecture -qDEB_HOST_ARCH)"
DEBS1=("$OUT/qproxy_${V1}_${ARCH}.deb" "$OUT/qturnserver_${V1}_${ARCH}.deb")

step "lintian"
lintian --fail-on error --tag-display-limit 0 "${DEBS1[@]}" || fail "lintian reports errors"

step "install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${DEBS1[@]}" >"$WORK/install.log" 2>&1 ||
  { tail -30 "$WORK/install.log"; fail "apt-get install"; }

step "systemd-analyze verify and security"
for unit in qproxy qturnserver; do
  systemd-analyze verify "/lib/systemd/system/$unit.service" 2>&1 | tee "$WORK/verify.log"
  [[ ! -s "$WORK/verify.log" ]] || fail "systemd-analyze verify $unit.service"
  systemd-analyze security --offline=true --no-pager "/lib/systemd/system/$unit.service" >"$WORK/security.log" 2>&1 || true
  grep "Overall exposure level" "$WORK/security.log" || { cat "$WORK/security.log"; fail "no exposure for $unit"; }
  # Medium or better: "OK" is the aim, and the figure is printed above.
  grep -Eq "exposure level for .*: [0-9.]+ (SAFE|OK|MEDIUM)" "$WORK/security.log" || fail "$unit is exposed"
done

step "owners and modes"
checkMode /usr/lib/qproxy/QProxy root:root 755
checkMode /usr/lib/qproxy/ffmpeg-mp4.sh root:root 755
checkMode /etc/qproxy/web/auth.html root:root 644
checkMode /usr/share/qproxy/intro/welcome.data root:root 644
checkMode /var/lib/qproxy qproxy:qproxy 750
checkMode /var/lib/qproxy/tokens qproxy:qproxy 700
checkMode /var/lib/qproxy/hls qproxy:qproxy 750
checkMode /var/lib/qproxy/jpeg qproxy:qproxy 750
checkMode /var/log/qproxy qproxy:adm 2750
checkMode /lib/systemd/system/qproxy.service root:root 644
checkMode /etc/logrotate.d/qproxy root:root 644
checkMode /usr/lib/qturnserver/qturnserver root:root 755
checkMode /etc/qturnserver/qturnserver.yaml root:root 644
checkMode /etc/qturnserver/qturnserver.env root:qturnserver 640
checkMode /var/log/qturnserver qturnserver:adm 2750
[[ "$(readlink -f /var/lib/qproxy/QProxy)" == /usr/lib/qproxy/QProxy ]] || fail "QProxy link"
[[ "$(readlink -f /var/lib/qproxy/web)" == /etc/qproxy/web ]] || fail "web link"
[[ "$(readlink -f /var/log/qturnserver/qturnserver.yaml)" == /etc/qturnserver/qturnserver.yaml ]] || fail "yaml link"
grep -qx /etc/qproxy/web/auth.html /var/lib/dpkg/info/qproxy.conffiles || fail "pages are not conffiles"
# Nothing of the packages is writable by anybody but root, the service's folders aside.
bad="$(dpkg -L qproxy qturnserver | xargs stat -c '%U %A %n' | awk '$1 != "root" || $2 ~ /^.....w|^........w/' |
  grep -v -e ' /var/lib/qproxy$' -e ' /var/log/qproxy$' -e ' /var/log/qturnserver$' -e '^root l' || true)"
[[ -z "$bad" ]] || fail "unexpected owners or modes: $bad"

step "the stand-in streaming server"
read -r SIM RTSP WEB UDP TURN TURNTLS PEER < <(freePorts 7)
MEDIA="$ROOT/media-cache"
bash "$ROOT/tools/make-media.sh" "$MEDIA" >/dev/null
# The stand-in from a build that has it (CI's sanitizer build), else built beside the packages.
SIM_BIN=""
for b in "$ROOT/build-asan" "$ROOT/build" "$OUT/cmake"; do
  [[ -z "$SIM_BIN" && -x "$b/tools/qss-sim/qss-sim" ]] && SIM_BIN="$b/tools/qss-sim/qss-sim"
done
if [[ -z "$SIM_BIN" ]]; then
  ninja -C "$OUT/cmake" qss-sim >/dev/null
  SIM_BIN="$OUT/cmake/tools/qss-sim/qss-sim"
fi
PASSWORD="pkg$$"
CONSOLE="console$$"
"$SIM_BIN" --port "$SIM" --users "demo:$PASSWORD" --camera "front=$MEDIA/h264_320x240.h264" \
  --audio "front=$MEDIA/pcma_8k.alaw,pcma" >"$WORK/sim.out" 2>"$WORK/sim.log" &
PIDS+=($!)
waitFor 10 grep -q "listening on 127.0.0.1:$SIM" "$WORK/sim.out" || fail "qss-sim did not start"

step "QProxy: options saved by a run as the service user (as the README says), then the unit's command"
runuser -u qproxy -- /var/lib/qproxy/QProxy -t "$RTSP" -w "$WEB" -u "$UDP" \
  -v "localhost:$SIM" -a 127.0.0.1 -T "$CONSOLE" -E 10 >"$WORK/options-run.log" 2>&1 &
OPTS_PID=$!
PIDS+=("$OPTS_PID")
waitFor 20 listening "$RTSP" || { cat "$WORK/options-run.log"; fail "the run with options did not listen"; }
consoleShutdown "$RTSP" "$CONSOLE" || fail "console shutdown of the options run"
waitExit "$OPTS_PID" 10 || fail "the options run did not stop"
checkMode /var/lib/qproxy/QProxy.cfg qproxy:qproxy 600
grep -q -- "-t $RTSP -w $WEB" /var/lib/qproxy/QProxy.cfg || fail "options not saved: $(cat /var/lib/qproxy/QProxy.cfg)"

startQProxy() {
  QP_PID="$(startUnit qproxy "$WORK/qproxy.out")"
  PIDS+=("$QP_PID")
  waitFor 20 listening "$RTSP" || { cat "$WORK/qproxy.out"; fail "QProxy (unit) does not listen on $RTSP"; }
  waitFor 10 listening "$WEB" || fail "QProxy (unit) does not listen on $WEB"
}
startQProxy
prog="$(readlink "/proc/$QP_PID/exe")"
[[ "$prog" == /usr/lib/qproxy/QProxy ]] || fail "pid $QP_PID is $prog"
[[ "$(stat -c %U "/proc/$QP_PID")" == qproxy ]] || fail "QProxy does not run as qproxy"
[[ "$(readlink "/proc/$QP_PID/cwd")" == /var/lib/qproxy ]] || fail "QProxy's working folder"
grep -q "^CapAmb:.*0000000000000400$" "/proc/$QP_PID/status" || fail "ambient capability: $(grep Cap "/proc/$QP_PID/status")"
grep -q "^CapBnd:.*0000000000000400$" "/proc/$QP_PID/status" || fail "bounding set: $(grep Cap "/proc/$QP_PID/status")"
grep -q "^NoNewPrivs:.*1" "/proc/$QP_PID/status" || fail "no-new-privileges"
nofile="$(unitValue qproxy LimitNOFILE)"
prlimit --nofile="$nofile:$nofile" true 2>/dev/null || nofile="$(ulimit -Hn)"
grep -Eq "Max open files +$nofile +$nofile " "/proc/$QP_PID/limits" || fail "open-file limit"

step "play through the installed QProxy"
BASE="rtsp://demo:$PASSWORD@127.0.0.1:$RTSP/localhost:$SIM"
streams="$(timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height \
  -of csv=p=0 "$BASE/front")" || fail "ffprobe"
echo "$streams"
grep -qx "h264,320,240" <<<"$streams" || fail "no H.264 320x240 video"
grep -qx "pcm_alaw" <<<"$streams" || fail "no G.711 audio"
# A converter child: ffmpeg started through the linked script, as the service user.
curl -fsS -m 60 -o "$WORK/front.jpg" "http://demo:$PASSWORD@127.0.0.1:$WEB/localhost:$SIM/front/livestr.jpg" ||
  fail "livestr.jpg"
[[ "$(ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$WORK/front.jpg")" == "mjpeg,320" ]] ||
  fail "livestr.jpg is no 320-wide JPEG"

step "web login, an edited page and a share token"
page="$(curl -fsS -m 60 "http://127.0.0.1:$WEB/streams.html?publicauth=demo:$PASSWORD")" || fail "streams.html"
grep -q 'data-ses="[0-9a-f]*"' <<<"$page" || fail "no web session in the camera list"
grep -q 'data-src="front"' <<<"$page" || fail "camera front not listed"
sed -i 's|</body>|<p>Site note pkgtest</p></body>|' /etc/qproxy/web/auth.html
page="$(curl -fsS -m 30 "http://127.0.0.1:$WEB/auth.html")" || fail "auth.html"
grep -q "Site note pkgtest" <<<"$page" || fail "edited page not served"
curl -fsS -m 60 -o /dev/null "http://127.0.0.1:$WEB/share.html?src=front&publicauth=demo:$PASSWORD" || fail "share.html"
tokens="$(find /var/lib/qproxy/tokens -type f)"
[[ -n "$tokens" ]] || fail "no share token written"
find /var/lib/qproxy/tokens -type f ! -perm 600 | grep . && fail "token files not 0600"
find /var/lib/qproxy/tokens -type d ! -perm 700 | grep . && fail "token folders not 0700"
find /var/lib/qproxy/tokens ! -user qproxy | grep . && fail "tokens not owned by qproxy"
grep -q "Program version" /var/log/qproxy/QPRX.log || fail "no log in /var/log/qproxy"
consoleShutdown "$RTSP" "$CONSOLE" || fail "console shutdown"
waitExit "$QP_PID" 10 || fail "QProxy did not stop"

step "qturnserver: the unit's command, a relay with turnutils_uclient"
sed -i "s/^port: 3478 /port: $TURN /; s/^tlsPort: 5349 /tlsPort: $TURNTLS /" /etc/qturnserver/qturnserver.yaml
grep -q "^port: $TURN " /etc/qturnserver/qturnserver.yaml || fail "yaml port not set"
TURN_PW="$(sed -n 's/^TURN_USERS=qproxy=//p' /etc/qturnserver/qturnserver.env)"
[[ ${#TURN_PW} -ge 16 ]] || fail "no generated TURN password"
startTurn() {
  QT_PID="$(startUnit qturnserver "$WORK/qturnserver.out")"
  PIDS+=("$QT_PID")
  waitFor 20 listening "$TURN" || { cat "$WORK/qturnserver.out"; fail "qturnserver does not listen on $TURN"; }
}
startTurn
[[ "$(stat -c %U "/proc/$QT_PID")" == qturnserver ]] || fail "qturnserver does not run as qturnserver"
grep -q "^CapEff:.*0000000000000000$" "/proc/$QT_PID/status" || fail "qturnserver has capabilities"
turnutils_peer -L 127.0.0.1 -p "$PEER" >/dev/null 2>&1 &
PIDS+=($!)
for _ in 1 2; do
  relay="$(timeout 90 turnutils_uclient -t -c -u qproxy -w "$TURN_PW" -e 127.0.0.1 -r "$PEER" -n 20 -m 2 -l 300 \
    -z 10 -p "$TURN" 127.0.0.1 2>&1 || true)"
  grep -q "Total lost packets 0 (0.000000%)" <<<"$relay" && break
done
grep -E "tot_send_msgs|Total lost" <<<"$relay"
grep -Eq "tot_send_msgs=([1-9][0-9]*), tot_recv_msgs=\1$" <<<"$relay" || fail "relay: $relay"
grep -q "Authenticated qproxy" /var/log/qturnserver/qturnserver.log || fail "no relay in /var/log/qturnserver"
kill -TERM "$QT_PID"
waitExit "$QT_PID" 10 || fail "qturnserver did not stop on SIGTERM"

step "upgrade to a rebuilt higher version"
V2="${V1}+pkgtest1"
build "$V2"
cfg_before="$(sha256sum </var/lib/qproxy/QProxy.cfg)"
tokens_before="$(cd /var/lib/qproxy/tokens && find . -type f | sort | xargs sha256sum)"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Options::=--force-confold \
  "$OUT/qproxy_${V2}_${ARCH}.deb" "$OUT/qturnserver_${V2}_${ARCH}.deb" >"$WORK/upgrade.log" 2>&1 ||
  { tail -30 "$WORK/upgrade.log"; fail "upgrade"; }
for p in qproxy qturnserver; do
  [[ "$(dpkg-query -W -f='${Version}' "$p")" == "$V2" ]] || fail "$p not upgraded"
done
grep -q "Site note pkgtest" /etc/qproxy/web/auth.html || fail "edited page lost in the upgrade"
[[ "$(sha256sum </var/lib/qproxy/QProxy.cfg)" == "$cfg_before" ]] || fail "configuration changed in the upgrade"
checkMode /var/lib/qproxy qproxy:qproxy 750
checkMode /var/lib/qproxy/QProxy.cfg qproxy:qproxy 600
[[ "$(cd /var/lib/qproxy/tokens && find . -type f | sort | xargs sha256sum)" == "$tokens_before" ]] ||
  fail "share tokens changed in the upgrade"
checkMode /var/lib/qproxy/tokens qproxy:qproxy 700
grep -q "^port: $TURN " /etc/qturnserver/qturnserver.yaml || fail "edited YAML lost in the upgrade"
grep -q "^TURN_USERS=qproxy=$TURN_PW$" /etc/qturnserver/qturnserver.env || fail "TURN password changed"
grep -q "Program version" /var/log/qproxy/QPRX.log || fail "log lost in the upgrade"
startQProxy
page="$(curl -fsS -m 30 "http://127.0.0.1:$WEB/auth.html")" || fail "auth.html after the upgrade"
grep -q "Site note pkgtest" <<<"$page" || fail "edited page not served after the upgrade"
streams="$(timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
  "$BASE/front")" || fail "ffprobe after the upgrade"
grep -qx h264 <<<"$streams" || fail "no play after the upgrade"
consoleShutdown "$RTSP" "$CONSOLE" || fail "console shutdown after the upgrade"
waitExit "$QP_PID" 10 || fail "QProxy did not stop"

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qproxy qturnserver >"$WORK/purge.log" 2>&1 ||
  { tail -30 "$WORK/purge.log"; fail "purge"; }
left=""
for path in /usr/lib/qproxy /usr/share/qproxy /usr/share/doc/qproxy /etc/qproxy /var/lib/qproxy /var/log/qproxy \
  /lib/systemd/system/qproxy.service /etc/logrotate.d/qproxy /usr/lib/qturnserver /usr/share/doc/qturnserver \
  /etc/qturnserver /var/log/qturnserver /lib/systemd/system/qturnserver.service \
  /etc/systemd/system/multi-user.target.wants/qproxy.service \
  /etc/systemd/system/multi-user.target.wants/qturnserver.service; do
  [[ -e "$path" || -L "$path" ]] && left+=" $path"
done
[[ -z "$left" ]] || fail "left after purge:$left"
for name in qproxy qturnserver; do
  getent passwd "$name" >/dev/null && fail "user $name left after purge"
  getent group "$name" >/dev/null && fail "group $name left after purge"
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed\|config-files" && fail "$name still known to dpkg"
done
echo "package test passed"
