#!/usr/bin/env python3
"""Connection flood against the real QProxy binary while viewers play.

Flooders on 8 loopback addresses (127.0.0.101-108) open --connections connections to the main
port: a third stay idle, a third send one byte and fall silent, a third send a byte every
--trickle-every seconds. Meanwhile players on 127.0.0.1 play the stand-in's camera over TCP
interleaved, and every second a new viewer's DESCRIBE (main port) and a web page (web port) are
timed. The proxy starts with a soft descriptor limit of 1024 and a high hard limit, so it must
raise its own limit to hold the flood.

Checks: every DESCRIBE and page answered within --limit seconds; the players lose no RTP packet
(sequence numbers without a gap) and keep receiving; the proxy's thread count does not grow with
the flood; its RSS grows less than --rss-bound-mb; connections over the per-address cap are
refused at once; every flood connection (trickling ones included) is closed by the first-request
deadline; and afterwards descriptors and threads are back to idle. Exit status 0 when all hold.

  bench/flood.py --proxy build/app/QProxy --sim build/tools/qss-sim/qss-sim --connections 30000
"""
import argparse
import asyncio
import multiprocessing
import os
import queue
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import ROOT, Player, Sim, console_shutdown, free_port, proc_sample, read_reply  # noqa: E402

FLOOD_ADDRESSES = [f"127.0.0.{101 + i}" for i in range(8)]


def raise_own_limit(need):
    """Room for the flood's sockets in this process; the proxy inherits the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return True
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, max(hard, need)))
        return True
    except (ValueError, OSError):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass
        return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= need


def proxy_limits():
    # A low soft limit, as a shell would give: the proxy has to raise it to the hard limit itself.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def flood_worker(port, indexes, trickle_every, seconds, report, check, stop):
    """Opens the connections of the given indexes and feeds them; reports what it opened, then,
    when asked, how many the proxy has closed."""
    t0 = time.monotonic()
    socks, failed = [], 0
    for i in indexes:
        if stop.is_set() or time.monotonic() - t0 > seconds:
            break
        s = socket.socket()
        s.settimeout(3)
        try:
            s.bind((FLOOD_ADDRESSES[i % len(FLOOD_ADDRESSES)], 0))
            s.connect(("127.0.0.1", port))
            kind = (i // len(FLOOD_ADDRESSES)) % 3  # 0 idle, 1 one byte, 2 a byte now and then
            if kind:
                s.send(b"G")
            s.setblocking(False)
            socks.append((s, kind))
        except OSError:
            s.close()
            failed += 1
    report.put(("opened", len(socks), failed, time.monotonic() - t0))
    next_byte = time.monotonic() + trickle_every
    while not check.wait(0.2) and time.monotonic() - t0 < seconds:
        if time.monotonic() >= next_byte:
            next_byte += trickle_every
            for s, kind in socks:
                if kind == 2:
                    try:
                        s.send(b"E")
                    except OSError:
                        pass
    closed = 0
    for s, _ in socks:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    report.put(("closed", closed))
    stop.wait(seconds)
    for s, _ in socks:
        s.close()


class Flood:
    """The flood's sockets, spread over processes (a process may hold fewer descriptors than the
    flood needs)."""

    PER_PROCESS = 12000

    def __init__(self, port, count, trickle_every, seconds, context="fork"):
        ctx = multiprocessing.get_context(context)
        self.report, self.check, self.stop = ctx.Queue(), ctx.Event(), ctx.Event()
        n = max(1, -(-count // self.PER_PROCESS))
        self.workers = [ctx.Process(target=flood_worker, daemon=True,
                                    args=(port, range(k, count, n), trickle_every, seconds, self.report,
                                          self.check, self.stop)) for k in range(n)]
        self.opened = self.failed = 0
        self.opened_in = None
        self.reported = 0

    def start(self):
        for w in self.workers:
            w.start()

    def poll(self):
        """True once every worker has opened its share."""
        while self.reported < len(self.workers):
            try:
                _, opened, failed, took = self.report.get_nowait()
            except queue.Empty:
                return False
            self.opened += opened
            self.failed += failed
            self.opened_in = max(self.opened_in or 0, took)
            self.reported += 1
        return True

    def alive(self):
        return any(w.is_alive() for w in self.workers)

    def closed_by_proxy(self):
        self.check.set()
        closed = 0
        for _ in self.workers:
            try:
                closed += self.report.get(timeout=60)[1]
            except queue.Empty:
                pass
        return closed

    def close(self):
        self.check.set()
        self.stop.set()
        for w in self.workers:
            w.join(10)
            if w.is_alive():
                w.kill()


async def play_and_check(port, url, until, result):
    """Plays over TCP interleaved until until() is true; records RTP packets, sequence gaps and the
    longest silence."""
    p = Player("127.0.0.1", port, url)
    reader, writer, reply = await p.start("RTP/AVP/TCP;unicast;interleaved=0-1")
    result.update(packets=0, gaps=0, longest_silence=0.0, reply=reply.split("\r\n", 1)[0])
    if " 200 " not in reply[:20]:
        writer.close()
        return
    last_seq = {}
    buf = b""
    last_packet = time.monotonic()
    while not until():
        try:
            chunk = await asyncio.wait_for(reader.read(65536), 1)
        except asyncio.TimeoutError:
            continue
        if not chunk:
            result["reply"] = "closed by the proxy"
            break
        buf += chunk
        while len(buf) >= 4:
            if buf[0:1] != b"$":
                cut = buf.find(b"$")  # an RTSP reply between frames
                buf = buf[cut:] if cut >= 0 else b""
                continue
            n = int.from_bytes(buf[2:4], "big")
            if len(buf) < 4 + n:
                break
            channel, rtp = buf[1], buf[4:4 + n]
            buf = buf[4 + n:]
            if channel % 2 or len(rtp) < 12:
                continue  # RTCP
            seq = int.from_bytes(rtp[2:4], "big")
            if channel in last_seq and seq != (last_seq[channel] + 1) % 65536:
                result["gaps"] += 1
            last_seq[channel] = seq
            now = time.monotonic()
            result["longest_silence"] = max(result["longest_silence"], now - last_packet)
            last_packet = now
            result["packets"] += 1
    result["longest_silence"] = max(result["longest_silence"], time.monotonic() - last_packet)
    writer.close()


async def timed_describe(port, url):
    t = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n".encode())
    reply = await read_reply(reader, 10)
    writer.close()
    return time.monotonic() - t, reply.startswith("RTSP/1.0 200")


async def timed_page(port):
    t = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /auth.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    writer.close()
    return time.monotonic() - t, head.startswith(b"HTTP/1.1 200")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--media", default=os.path.join(ROOT, "build", "media"))
    ap.add_argument("--connections", type=int, default=30000)
    ap.add_argument("--cap", type=int, default=0,
                    help="QPROXY_MAX_PER_ADDRESS for the proxy (default: the proxy's own, 1000; -1: no cap)")
    ap.add_argument("--deadline", type=int, default=0,
                    help="QPROXY_FIRST_REQUEST_SECONDS for the proxy (default: the proxy's own, 30)")
    ap.add_argument("--trickle-every", type=float, default=20)
    ap.add_argument("--players", type=int, default=4)
    ap.add_argument("--limit", type=float, default=1.0, help="seconds allowed for a DESCRIBE or a page")
    ap.add_argument("--rss-bound-mb", type=float, default=64)
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--workdir")
    args = ap.parse_args()

    deadline = args.deadline or 30
    cap = args.cap or 1000
    clip = os.path.join(args.media, "h264_320x240.h264")
    if not os.path.exists(clip):
        subprocess.run([os.path.join(ROOT, "tools", "make-media.sh"), args.media], check=True,
                       stdout=subprocess.DEVNULL)
    if not raise_own_limit(min(args.connections, Flood.PER_PROCESS) + 1000):
        print(f"cannot open {Flood.PER_PROCESS} descriptors here (run as root or raise the hard limit)")
        return 1
    work = args.workdir or tempfile.mkdtemp(prefix=f"qp-flood.{os.getpid()}.")
    os.makedirs(work, exist_ok=True)
    sanitized = b"__asan_init" in open(args.proxy, "rb").read()
    password = os.urandom(6).hex()
    console = os.urandom(6).hex()
    sim = Sim(args.sim, work, "sim", ["--users", f"flood:{password}", "--report-interval", "0",
                                      "--camera", f"front={clip}"])
    proxy = None
    flood = None
    checks = []
    figures = {}
    try:
        sim.start()
        port, web, udp = free_port(), free_port(), free_port()
        shutil.copy(args.proxy, os.path.join(work, "QProxy"))
        shutil.copytree(os.path.join(os.path.dirname(args.proxy), "web"), os.path.join(work, "web"),
                        dirs_exist_ok=True)
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
        if args.cap:
            env["QPROXY_MAX_PER_ADDRESS"] = str(max(args.cap, 0))
        if args.deadline:
            env["QPROXY_FIRST_REQUEST_SECONDS"] = str(args.deadline)
        log = open(os.path.join(work, "proxy.out"), "wb")
        proxy = subprocess.Popen(["./QProxy", "-t", str(port), "-w", str(web), "-u", str(udp), "-a", "127.0.0.1",
                                  "-T", console], cwd=work, stdout=log, stderr=subprocess.STDOUT, env=env,
                                 preexec_fn=proxy_limits)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                socket.create_connection(("127.0.0.1", web), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        url = f"rtsp://flood:{password}@127.0.0.1:{port}/localhost:{sim.port}/front"
        time.sleep(1)
        idle = proc_sample(proxy.pid)
        flood = Flood(port, args.connections, args.trickle_every, deadline + 60 + args.connections / 500)
        # Players start before the flood and play until the whole flood is open and the deadline
        # has had time to close it (the loop is bounded by the flood's own time limit).
        finished = [False]

        async def run():
            results = [{} for _ in range(args.players)]
            players = [asyncio.create_task(play_and_check(port, url, lambda: finished[0], r)) for r in results]
            await asyncio.sleep(2)
            flood.start()
            describes, pages, peak = [], [], list(idle)
            t0 = time.monotonic()
            while not flood.poll() or time.monotonic() - t0 < flood.opened_in + deadline + 5:
                if not flood.alive():
                    break
                for fn, out in ((timed_describe(port, url), describes), (timed_page(web), pages)):
                    try:
                        out.append(await fn)
                    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                        out.append((99.0, False))
                        print(f"request failed: {e!r}")
                sample = proc_sample(proxy.pid)
                peak = [max(a, b) for a, b in zip(peak, sample)]
                await asyncio.sleep(1)
            finished[0] = True
            await asyncio.gather(*players)
            return results, describes, pages, peak

        results, describes, pages, peak = asyncio.run(run())
        opened = flood.opened
        closed = flood.closed_by_proxy()
        flood.close()
        # Back to idle once the flood has gone.
        end = time.monotonic() + args.settle
        after = proc_sample(proxy.pid)
        while time.monotonic() < end and (after[1] > idle[1] or after[2] > idle[2]):
            time.sleep(0.5)
            after = proc_sample(proxy.pid)

        logged = open(os.path.join(work, "QPRX.log"), "rb").read().decode(errors="replace") \
            if os.path.exists(os.path.join(work, "QPRX.log")) else ""
        worst_describe = max(t for t, _ in describes)
        worst_page = max(t for t, _ in pages)
        figures = {
            "connections asked": args.connections, "opened": opened, "failed to open": flood.failed,
            "opened in s": round(flood.opened_in or 0, 1), "closed by the proxy": closed,
            "DESCRIBE worst s": round(worst_describe, 3),
            "DESCRIBE median s": round(sorted(t for t, _ in describes)[len(describes) // 2], 3),
            "page worst s": round(worst_page, 3), "timed requests": len(describes) + len(pages),
            "RSS idle KiB": idle[0], "RSS peak KiB": peak[0], "descriptors peak": peak[1],
            "threads idle": idle[2], "threads peak": peak[2],
            "RSS after KiB": after[0], "descriptors idle/after": f"{idle[1]}/{after[1]}",
        }
        per_address = args.connections / len(FLOOD_ADDRESSES)
        refused_expected = cap > 0 and per_address > cap
        checks = [
            (all(ok for _, ok in describes) and worst_describe <= args.limit,
             f"every DESCRIBE answered 200 within {args.limit:g} s (worst {worst_describe:.3f} s)"),
            (all(ok for _, ok in pages) and worst_page <= args.limit,
             f"every page answered 200 within {args.limit:g} s (worst {worst_page:.3f} s)"),
            (peak[2] <= idle[2] + 2 * args.players + 20,
             f"threads do not grow with the flood ({idle[2]} idle, {peak[2]} peak)"),
            (peak[0] - idle[0] <= args.rss_bound_mb * 1024,
             f"RSS grows less than {args.rss_bound_mb:g} MiB ({(peak[0] - idle[0]) / 1024:.1f} MiB)"),
            (closed == opened, f"the deadline closed every flood connection ({closed} of {opened})"),
            (after[1] <= idle[1] and after[2] <= idle[2],
             f"descriptors and threads back to idle ({after[1]}/{idle[1]}, {after[2]}/{idle[2]})"),
            ("closed without a complete request" in logged, "the deadline's log line"),
        ]
        if refused_expected:
            checks.append(("refused over the limit" in logged, "the per-address cap's log line"))
        if not sanitized:
            checks.append((peak[1] > 1024 or peak[1] >= opened, f"the proxy held {peak[1]} descriptors "
                           "(over its inherited soft limit of 1024 when the flood needs it)"))
        for i, r in enumerate(results):
            checks.append((r.get("packets", 0) > 0 and r.get("gaps", 1) == 0 and r.get("longest_silence", 99) < 3
                           and r.get("reply", "").startswith("RTSP"),
                           f"player {i}: {r.get('packets', 0)} RTP packets, {r.get('gaps')} gaps, longest silence "
                           f"{r.get('longest_silence', 0):.2f} s ({r.get('reply')})"))
        console_shutdown(port, console)
        try:
            proxy.wait(15)
        except subprocess.TimeoutExpired:
            pass
        checks.append((proxy.poll() is not None, "proxy ended on the console's shutdown"))
        log.close()
        text = open(os.path.join(work, "proxy.out"), "rb").read().decode(errors="replace")
        checks.append(("ERROR: AddressSanitizer" not in text and "runtime error:" not in text,
                       "no sanitizer report"))
    finally:
        if flood:
            flood.close()
        if proxy and proxy.poll() is None:
            proxy.kill()
            proxy.wait()
        sim.stop()
    print(f"QProxy {'(sanitized) ' if sanitized else ''}flood: {args.connections} connections from "
          f"{len(FLOOD_ADDRESSES)} addresses, cap {cap}/address, first-request deadline {deadline} s, "
          f"trickle every {args.trickle_every:g} s; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}")
    print("| figure | value |\n|---|---|")
    for k, v in figures.items():
        print(f"| {k} | {v} |")
    ok = bool(checks)
    for good, what in checks:
        print(("ok    " if good else "FAIL  ") + what)
        ok = ok and good
    if ok and not args.workdir:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"files in {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
