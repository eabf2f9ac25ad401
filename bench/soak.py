#!/usr/bin/env python3
"""Soak: churn against the real QProxy binary and qss-sim, then check nothing stayed behind.

For the given minutes, every second new players connect and others leave: RTSP players over
TCP interleaved and over UDP (ending with TEARDOWN or by dropping the connection), players
that stop reading, players of a stand-in that closes every link after a few seconds and is
killed and restarted (offline) now and then, players of an offline camera, and bad requests
(garbage, an endless header, wrong passwords, unknown cameras, a failed console login).
The proxy's RSS, descriptors and threads are sampled every few seconds and printed as a table.

After the load the proxy must come back to its idle descriptors and threads, and its RSS to
the idle figure within a margin; it must still answer OPTIONS; most players must have got
media; and (on a sanitized build) no sanitizer report may appear. Exit status 0 when all hold.

--mode faults lays faults over the churn (bench/faults.py; 30 minutes unless --minutes says):
connection floods from 8 loopback addresses, wave after wave; batches of viewers that stop
reading for good and must be ended by the send timeout; viewers that play the whole time and
must lose no RTP packet; a new viewer's DESCRIBE and a web page timed every few seconds; and,
as root, the base folder on a 1 MiB tmpfs that is full for the middle third (else skipped with
the reason). The same return to idle is checked afterwards.

  bench/soak.py --proxy build/app/QProxy --sim build/tools/qss-sim/qss-sim [--minutes 10]
  bench/soak.py --mode faults --proxy build/app/QProxy --sim build/tools/qss-sim/qss-sim
"""
import argparse
import asyncio
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer")


_handed_out = set()


def free_port():
    """A port free for TCP and UDP, below the kernel's ephemeral range (from 32768): a port the
    kernel picks for bind(0) can come back from the next such call, or be taken by an outgoing
    connection (a flood opens thousands) before the program under test binds it."""
    for _ in range(500):
        port = random.randint(12000, 32000)
        if port in _handed_out:
            continue
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free port")


def free_udp_pair():
    """An even UDP port whose successor is free too (RTP and RTCP), both bound."""
    for _ in range(200):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", 0))
        port = a.getsockname()[1]
        if port % 2 == 0:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind(("127.0.0.1", port + 1))
                return a, b, port
            except OSError:
                b.close()
        a.close()
    raise RuntimeError("no free UDP port pair")


class Stats:
    def __init__(self):
        self.started = {}
        self.media = {}  # players that got at least one RTP packet
        self.failed = {}  # players that should have got media and did not
        self.active = 0

    def count(self, table, kind):
        table[kind] = table.get(kind, 0) + 1


class Sim:
    """One qss-sim process; start() again after kill() brings it back on the same port."""

    def __init__(self, binary, workdir, name, args, port=0):
        self.binary, self.workdir, self.name, self.args, self.port = binary, workdir, name, args, port
        self.proc = None

    def start(self):
        out = open(os.path.join(self.workdir, self.name + ".out"), "ab")
        err = open(os.path.join(self.workdir, self.name + ".log"), "ab")
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port)] + self.args, stdout=subprocess.PIPE,
                                     stderr=err)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError(f"{self.name} did not start: {line!r}")
        self.port = int(m.group(1))
        out.write(line.encode())
        out.close()
        err.close()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kb = int(status["VmRSS"].split()[0])
    threads = int(status["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb, fds, threads


async def read_reply(reader, timeout=5.0):
    """An RTSP reply head (and body when Content-Length says so) as text."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    text = head.decode(errors="replace")
    m = re.search(r"(?im)^content-length:\s*(\d+)", text)
    if m and int(m.group(1)) > 0:
        text += (await asyncio.wait_for(reader.readexactly(int(m.group(1))), timeout)).decode(errors="replace")
    return text


class Player:
    """An RTSP player: DESCRIBE, SETUP of the video track (interleaved or UDP), PLAY."""

    def __init__(self, host, port, url):
        self.host, self.port, self.url = host, port, url
        self.cseq = 0
        self.session = None

    async def request(self, writer, reader, method, url, extra=""):
        self.cseq += 1
        session = f"Session: {self.session}\r\n" if self.session else ""
        writer.write(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{session}{extra}\r\n".encode())
        await writer.drain()
        reply = await read_reply(reader)
        m = re.search(r"(?im)^session:\s*([^;\r\n]+)", reply)
        if m:
            self.session = m.group(1).strip()
        return reply

    async def start(self, transport, rcvbuf=0):
        sock = socket.socket()
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, (self.host, self.port))
        reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
        reply = await self.request(writer, reader, "DESCRIBE", self.url, "Accept: application/sdp\r\n")
        if " 200 " not in reply.split("\r\n", 1)[0]:
            return reader, writer, reply
        await self.request(writer, reader, "SETUP", self.url.rstrip("/") + "/video", f"Transport: {transport}\r\n")
        reply = await self.request(writer, reader, "PLAY", self.url, "Range: npt=0.000-\r\n")
        return reader, writer, reply


async def drain_interleaved(reader, seconds):
    """Reads the connection for the given time; returns the number of '$' frames seen."""
    frames = 0
    buf = b""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return frames
        try:
            chunk = await asyncio.wait_for(reader.read(65536), left)
        except asyncio.TimeoutError:
            return frames
        if not chunk:
            return frames
        buf += chunk
        while len(buf) >= 4 and buf[0:1] == b"$":
            n = int.from_bytes(buf[2:4], "big")
            if len(buf) < 4 + n:
                break
            frames += 1
            buf = buf[4 + n:]
        if buf and buf[0:1] != b"$":
            # An RTSP reply (to a keep-alive) between frames: skip up to the next frame.
            cut = buf.find(b"$")
            buf = buf[cut:] if cut >= 0 else b""


async def close(writer, teardown, player=None, url=None):
    try:
        if teardown and player:
            player.cseq += 1
            writer.write(f"TEARDOWN {url} RTSP/1.0\r\nCSeq: {player.cseq}\r\nSession: {player.session}\r\n\r\n"
                         .encode())
            await asyncio.wait_for(writer.drain(), 2)
        writer.close()
        await asyncio.wait_for(writer.wait_closed(), 2)
    except (OSError, asyncio.TimeoutError):
        pass


class Churn:
    def __init__(self, args, proxy_port, sims, password, stats):
        self.args, self.proxy_port, self.sims, self.password, self.stats = args, proxy_port, sims, password, stats
        self.rng = random.Random(args.seed)

    def url(self, sim, camera, password=None):
        return (f"rtsp://soak:{password or self.password}@127.0.0.1:{self.proxy_port}/"
                f"localhost:{self.sims[sim].port}/{camera}")

    async def run_player(self, kind):
        st = self.stats
        st.count(st.started, kind)
        st.active += 1
        try:
            await getattr(self, "p_" + kind)()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
            if kind in ("tcp", "udp"):
                st.count(st.failed, kind)
                if self.args.verbose:
                    print(f"{kind}: {e!r}", file=sys.stderr)
        finally:
            st.active -= 1

    async def p_tcp(self):
        url = self.url("steady", "front")
        p = Player("127.0.0.1", self.proxy_port, url)
        reader, writer, reply = await p.start("RTP/AVP/TCP;unicast;interleaved=0-1")
        frames = await drain_interleaved(reader, self.rng.uniform(2, 8)) if " 200 " in reply[:20] else 0
        self.stats.count(self.stats.media if frames else self.stats.failed, "tcp")
        await close(writer, self.rng.random() < 0.5, p, url)

    async def p_udp(self):
        url = self.url("steady", "front")
        rtp, rtcp, port = free_udp_pair()
        try:
            p = Player("127.0.0.1", self.proxy_port, url)
            reader, writer, reply = await p.start(f"RTP/AVP;unicast;client_port={port}-{port + 1}")
            rtp.setblocking(False)
            got = 0
            end = time.monotonic() + self.rng.uniform(2, 8)
            loop = asyncio.get_running_loop()
            while time.monotonic() < end:
                try:
                    await asyncio.wait_for(loop.sock_recv(rtp, 65536), max(0.01, end - time.monotonic()))
                    got += 1
                except asyncio.TimeoutError:
                    break
            self.stats.count(self.stats.media if got else self.stats.failed, "udp")
            await close(writer, self.rng.random() < 0.5, p, url)
        finally:
            rtp.close()
            rtcp.close()

    async def p_stall(self):
        """Plays with a tiny receive window and never reads: the proxy must give up on it."""
        url = self.url("steady", "front")
        p = Player("127.0.0.1", self.proxy_port, url)
        reader, writer, _ = await p.start("RTP/AVP/TCP;unicast;interleaved=0-1", rcvbuf=2048)
        await asyncio.sleep(self.rng.uniform(6, 12))
        await close(writer, False)

    async def p_flaky(self):
        """A stand-in that closes every link after a few seconds, and goes offline now and then."""
        url = self.url("flaky", "front")
        p = Player("127.0.0.1", self.proxy_port, url)
        reader, writer, reply = await p.start("RTP/AVP/TCP;unicast;interleaved=0-1")
        if " 200 " in reply[:20]:
            await drain_interleaved(reader, self.rng.uniform(2, 8))
        await close(writer, self.rng.random() < 0.5, p, url)

    async def p_offline(self):
        url = self.url("steady", "back")
        reader, writer = await asyncio.open_connection("127.0.0.1", self.proxy_port)
        writer.write(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        try:
            await read_reply(reader, self.rng.uniform(1, 6))
        except asyncio.TimeoutError:
            pass
        await close(writer, False)

    async def p_bad(self):
        kind = self.rng.randrange(7)
        reader, writer = await asyncio.open_connection("127.0.0.1", self.proxy_port)
        if kind == 0:
            writer.write(bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 3000))))
        elif kind == 1:  # a header that never ends
            writer.write(b"DESCRIBE rtsp://x/y RTSP/1.0\r\nX-Filler: " + b"a" * 30000)
        elif kind == 2:
            writer.write(f"DESCRIBE {self.url('steady', 'front', 'wrong')} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        elif kind == 3:
            writer.write(f"DESCRIBE {self.url('steady', 'nosuchcam')} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        elif kind == 4:
            writer.write(b"SETUP rtsp://127.0.0.1/%%%/../\x01 RTSP/1.0\r\nCSeq: x\r\nTransport: ;;;\r\n\r\n")
        elif kind == 5:  # a console login with a wrong password
            writer.write(b"\r\n\r\n")
            await asyncio.sleep(0.1)
            writer.write(b"not-the-password\r\n")
        else:
            writer.write(b"GET /../../etc/passwd?" + b"q=%" * 200 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            await asyncio.wait_for(writer.drain(), 2)
            await asyncio.wait_for(reader.read(65536), self.rng.uniform(0.2, 2))
        except (asyncio.TimeoutError, OSError):
            pass
        await close(writer, False)

    async def run(self, seconds, sample):
        kinds = ["tcp", "tcp", "udp", "udp", "stall", "flaky", "offline", "bad", "bad"]
        tasks = set()
        end = time.monotonic() + seconds
        next_restart = time.monotonic() + self.args.offline_every
        while time.monotonic() < end:
            for _ in range(self.args.rate):
                t = asyncio.create_task(self.run_player(self.rng.choice(kinds)))
                tasks.add(t)
                t.add_done_callback(tasks.discard)
            if time.monotonic() >= next_restart:
                # The stand-in goes offline mid-stream: every link it has drops at once.
                self.sims["flaky"].kill()
                await asyncio.sleep(2)
                self.sims["flaky"].start()
                next_restart = time.monotonic() + self.args.offline_every
            sample()
            await asyncio.sleep(1)
        if tasks:
            await asyncio.wait(tasks, timeout=30)


async def options_answered(port, url):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"OPTIONS {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
    reply = await read_reply(reader, 5)
    await close(writer, False)
    return reply.startswith("RTSP/1.0 200")


def console_shutdown(port, password):
    """Asks the proxy to shut down through its console, so that the exit-time checks run."""
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.sendall(b"\r\n\r\n")  # a blank first line asks for the console password
        time.sleep(0.2)
        s.sendall(password.encode() + b"\r\n")
        seen = b""
        end = time.monotonic() + 5
        while b"LOGGING RESUMED" not in seen and time.monotonic() < end:
            seen += s.recv(65536) or b"-LOGGING RESUMED-"
        s.sendall(b"shutdown now\r\n")
        s.settimeout(5)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass


def ascii_plot(values, label, width=60, height=8):
    if not values:
        return ""
    lo, hi = min(values), max(values)
    step = max(1, len(values) // width)
    cols = [max(values[i:i + step]) for i in range(0, len(values), step)]
    rows = []
    for r in range(height, 0, -1):
        cut = lo + (hi - lo) * (r - 0.5) / height
        rows.append("".join("#" if v >= cut and hi > lo else (" " if hi > lo else "-") for v in cols))
    return f"{label}: {lo} .. {hi}\n" + "\n".join("  |" + row for row in rows) + "\n  +" + "-" * len(cols)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--mode", choices=("churn", "faults"), default="churn")
    ap.add_argument("--media", default=os.path.join(ROOT, "build", "media"),
                    help="folder with h264_320x240.h264 and pcma_8k.alaw (made with tools/make-media.sh)")
    ap.add_argument("--minutes", type=float, help="minutes of load (default 10; 30 in faults mode)")
    ap.add_argument("--rate", type=int, default=3, help="new players per second")
    ap.add_argument("--sample", type=float, help="seconds between samples (default 5; 30 in faults mode)")
    ap.add_argument("--settle", type=float, default=60, help="seconds allowed to come back to idle")
    ap.add_argument("--offline-every", type=float, default=30, help="seconds between stand-in restarts")
    ap.add_argument("--rss-margin-kb", type=int, default=0,
                    help="allowed RSS growth over idle (default 8 MiB, 64 MiB on a sanitized build; "
                         "twice that in faults mode)")
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("--workdir")
    ap.add_argument("--verbose", action="store_true")
    fa = ap.add_argument_group("faults mode")
    fa.add_argument("--flood", type=int, default=30000, help="connections per flood wave")
    fa.add_argument("--cap", type=int, default=0,
                    help="QPROXY_MAX_PER_ADDRESS for the proxy (default: the proxy's own, 1000)")
    fa.add_argument("--deadline", type=int, default=0,
                    help="QPROXY_FIRST_REQUEST_SECONDS for the proxy (default: the proxy's own, 30)")
    fa.add_argument("--trickle-every", type=float, default=20, help="seconds between a trickling connection's bytes")
    fa.add_argument("--flood-pause", type=float, default=30, help="seconds between flood waves")
    fa.add_argument("--stuck", type=int, default=10, help="viewers that stop reading, per batch")
    fa.add_argument("--stuck-every", type=float, default=60, help="seconds between batches")
    fa.add_argument("--steady", type=int, default=4, help="viewers that play the whole time")
    fa.add_argument("--probe-every", type=float, default=2, help="seconds between timed DESCRIBEs and pages")
    fa.add_argument("--limit", type=float, default=1.0, help="seconds allowed for a DESCRIBE or a page")
    args = ap.parse_args()
    faults_mode = args.mode == "faults"
    if args.minutes is None:
        args.minutes = 30 if faults_mode else 10
    if args.sample is None:
        args.sample = 30 if faults_mode else 5

    clip = os.path.join(args.media, "h264_320x240.h264")
    audio = os.path.join(args.media, "pcma_8k.alaw")
    if not all(os.path.exists(os.path.join(args.media, f))
               for f in ("h264_320x240.h264", "pcma_8k.alaw", "h264_1280x720.h264")):
        subprocess.run([os.path.join(ROOT, "tools", "make-media.sh"), args.media], check=True,
                       stdout=subprocess.DEVNULL)
    work = args.workdir or tempfile.mkdtemp(prefix="qp-soak.")
    os.makedirs(work, exist_ok=True)
    sanitized = b"__asan_init" in open(args.proxy, "rb").read()
    margin = args.rss_margin_kb or (65536 if sanitized else 8192) * (2 if faults_mode else 1)
    send_timeout = 3  # the proxy's -e 10,3

    password = os.urandom(6).hex()
    console = os.urandom(6).hex()
    users = ["--users", f"soak:{password}", "--report-interval", "0"]
    sims = {
        "steady": Sim(args.sim, work, "sim-steady",
                      users + ["--camera", f"front={clip}", "--audio", f"front={audio},pcma", "--offline", "back"]),
        "flaky": Sim(args.sim, work, "sim-flaky",
                     users + ["--camera", f"front={clip}", "--fault", "close_after_seconds=3"], port=free_port()),
    }
    if faults_mode:
        # Viewers that stop reading play this one: it comes as fast as it can be sent, so their
        # windows and the proxy's send buffers fill at once.
        big = os.path.join(args.media, "h264_1280x720.h264")
        sims["fast"] = Sim(args.sim, work, "sim-fast", users + ["--camera", f"big={big}", "--fast"])
    proxy = None
    samples = []
    peak = [0, 0, 0]
    phase = ["idle"]
    t0 = time.monotonic()
    stats = Stats()
    ok = True
    fset = None
    disk = None
    if faults_mode:
        import faults  # noqa: E402 (it imports this module's helpers)
        import flood
        if not flood.raise_own_limit(min(args.flood, flood.Flood.PER_PROCESS) + 2000):
            print(f"cannot open {flood.Flood.PER_PROCESS} descriptors here (run as root or raise the hard limit)")
            return 1
        base = os.path.join(work, "base")
        os.makedirs(base, exist_ok=True)
        disk = faults.FullDisk(base)
        if not disk.mount():
            print(f"full disk: skipped ({disk.skipped})")
    try:
        for s in sims.values():
            s.start()
        port, udp = free_port(), free_port()
        env = dict(os.environ)
        # The sanitizer keeps freed memory in quarantine (256 MiB by default), which would look
        # like growth: bound it so that what stays is what the proxy holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=1",
                                                     "quarantine_size_mb=16"]))
        proxy_log = open(os.path.join(work, "proxy.out"), "wb")
        if faults_mode:
            # The program's folder is its base folder (log, configuration, share tokens): run it
            # by a name in the folder under test, with the web folder linked in.
            web = free_port()
            os.symlink(os.path.join(os.path.dirname(os.path.abspath(args.proxy)), "web"),
                       os.path.join(base, "web"))
            if args.cap:
                env["QPROXY_MAX_PER_ADDRESS"] = str(max(args.cap, 0))
            if args.deadline:
                env["QPROXY_FIRST_REQUEST_SECONDS"] = str(args.deadline)
            # Errors only in the log: a 1 MiB disk is for the full-disk phase, not for the log.
            proxy = subprocess.Popen([os.path.join(base, "QProxy"), "-t", str(port), "-w", str(web),
                                      f"localhost:{sims['steady'].port}", "-u", str(udp), "-a", "127.0.0.1", "-e",
                                      f"10,{send_timeout}", "-E", "3", "-T", console, "-L", "1"],
                                     executable=os.path.abspath(args.proxy), cwd=base, stdout=proxy_log,
                                     stderr=subprocess.STDOUT, env=env, preexec_fn=flood.proxy_limits)
        else:
            web = port
            shutil.copy(args.proxy, os.path.join(work, "QProxy"))
            proxy = subprocess.Popen(["./QProxy", "-t", str(port), "-w", str(port), "-u", str(udp), "-a",
                                      "127.0.0.1", "-e", f"10,{send_timeout}", "-E", "3", "-T", console], cwd=work,
                                     stdout=proxy_log, stderr=subprocess.STDOUT, env=env)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                socket.create_connection(("127.0.0.1", web), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)

        last = [0.0]

        def sample(force=False):
            now = time.monotonic()
            rss, fds, threads = proc_sample(proxy.pid)
            peak[:] = [max(peak[0], rss), max(peak[1], fds), max(peak[2], threads)]
            if force or now - last[0] >= args.sample:
                last[0] = now
                samples.append((now - t0, phase[0], rss, fds, threads, stats.active,
                                fset.active() if fset else ""))

        async def settle():
            # Settled once descriptors and threads have not moved for longer than a finished
            # connection thread stays parked for the next connection (5 s).
            phase[0] = "settling"
            base, since = None, time.monotonic()
            end = since + args.settle
            while time.monotonic() < end:
                await asyncio.sleep(1)
                sample()
                rss, fds, threads = proc_sample(proxy.pid)
                if (fds, threads) != base or stats.active:
                    base, since = (fds, threads), time.monotonic()
                elif time.monotonic() - since >= 6:
                    return

        async def session():
            # Idle figures after one warm-up round, so that the allocator's and the threads'
            # first-use growth does not count as a leak.
            churn = Churn(args, port, sims, password, stats)
            phase[0] = "warm-up"
            await churn.run(min(20.0, args.minutes * 60 / 6), sample)
            await settle()
            phase[0] = "idle"
            sample(True)
            idle = samples[-1]
            phase[0] = "churn"
            await churn.run(args.minutes * 60, sample)
            await settle()
            phase[0] = "after"
            sample(True)
            return idle, samples[-1], await options_answered(port, churn.url("steady", "front"))

        async def faults_session():
            nonlocal fset
            churn = Churn(args, port, sims, password, stats)
            url = churn.url("steady", "front")
            deadline = args.deadline or 30
            fset = faults.FaultSet(args, port, web, url, churn.url("fast", "big"), deadline, send_timeout, disk,
                                   password)
            # The warm-up has a flood wave of its own: the proxy's tables reach their size once.
            phase[0] = "warm-up"
            warm = fset.warm_up()
            while not warm.done():
                await churn.run(5, sample)
            await warm
            await settle()
            phase[0] = "idle"
            sample(True)
            idle = samples[-1]
            phase[0] = "faults"
            seconds = args.minutes * 60
            running = fset.start(seconds)
            await churn.run(seconds, sample)
            phase[0] = "ending"
            await fset.stop(running, sample)
            await settle()
            phase[0] = "after"
            sample(True)
            return idle, samples[-1], await options_answered(port, url)

        idle, after, answered = asyncio.run(faults_session() if faults_mode else session())
        print()
        what = "faults and churn" if faults_mode else "churn"
        print(f"QProxy {'(sanitized) ' if sanitized else ''}soak: {args.minutes:g} min of {what}, {args.rate} new "
              f"players/s, samples every {args.sample:g} s; {os.cpu_count()} cores; load "
              f"{os.getloadavg()[0]:.1f} / {os.getloadavg()[1]:.1f} / {os.getloadavg()[2]:.1f} (1, 5, 15 min)")
        print()
        if faults_mode:
            print("| t s | phase | RSS KiB | descriptors | threads | players open | faults |")
            print("|---|---|---|---|---|---|---|")
        else:
            print("| t s | phase | RSS KiB | descriptors | threads | players open |")
            print("|---|---|---|---|---|---|")
        for t, ph, rss, fds, threads, active, now in samples:
            print(f"| {t:.0f} | {ph} | {rss} | {fds} | {threads} | {active} |" + (f" {now} |" if faults_mode else ""))
        print()
        print(ascii_plot([s[2] for s in samples], "RSS KiB"))
        print(ascii_plot([s[3] for s in samples], "descriptors"))
        if faults_mode:
            print(ascii_plot([s[4] for s in samples], "threads"))
        print()
        print("players started: " + ", ".join(f"{k} {v}" for k, v in sorted(stats.started.items())))
        print("got media:       " + ", ".join(f"{k} {v}" for k, v in sorted(stats.media.items())))
        print("got none:        " + ", ".join(f"{k} {v}" for k, v in sorted(stats.failed.items())))
        print(f"idle: RSS {idle[2]} KiB, {idle[3]} descriptors, {idle[4]} threads; after: RSS {after[2]} KiB "
              f"({after[2] - idle[2]:+d}), {after[3]} descriptors, {after[4]} threads; peak RSS {peak[0]} KiB, "
              f"{peak[1]} descriptors, {peak[2]} threads (sampled every second)")

        checks = [
            (after[3] <= idle[3], f"descriptors back to idle ({after[3]} vs {idle[3]})"),
            (after[4] <= idle[4], f"threads back to idle ({after[4]} vs {idle[4]})"),
            (after[2] - idle[2] <= margin, f"RSS within {margin} KiB of idle ({after[2] - idle[2]:+d} KiB)"),
            (answered, "OPTIONS answered after the load"),
        ]
        for kind in ("tcp", "udp"):
            n = stats.started.get(kind, 0)
            got = stats.media.get(kind, 0)
            checks.append((n > 0 and got >= 0.8 * n, f"{kind} players that got media: {got} of {n}"))
        if fset:
            print()
            checks += fset.report(idle, peak, sanitized)
        if proxy.poll() is None:
            console_shutdown(port, console)
            try:
                proxy.wait(15)
            except subprocess.TimeoutExpired:
                pass
        checks.append((proxy.poll() is not None, "proxy ended on the console's shutdown"))
        proxy_log.close()
        text = open(os.path.join(work, "proxy.out"), "rb").read().decode(errors="replace")
        reports = [m for m in SANITIZER_MARKS if m in text]
        checks.append((not reports, "no sanitizer report" + (f" (found {reports})" if reports else "")))
        print()
        for good, what in checks:
            print(("ok    " if good else "FAIL  ") + what)
            ok = ok and good
        if reports:
            print(text[-6000:])
    finally:
        if fset:
            fset.abandon()
        if proxy and proxy.poll() is None:
            proxy.kill()
            proxy.wait()
        for s in sims.values():
            s.stop()
        if disk:
            disk.unmount()
    if ok and not args.workdir:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"files in {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
