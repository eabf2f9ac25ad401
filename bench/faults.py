"""The faults that soak.py's "faults" mode lays over its churn, each with what it saw.

- FloodWaves: connection floods from 8 loopback addresses (idle, one byte then silence, one byte
  every --trickle-every seconds), wave after wave, each held until the proxy has closed it.
- StuckViewers: batches of viewers that play and then stop reading for good; each must have been
  ended by the proxy's send timeout by the time it looks again.
- SteadyViewers: viewers that play the whole time; every RTP sequence gap and the longest
  silence are counted.
- Probes: a new viewer's DESCRIBE and a web page, timed every few seconds.
- FullDisk: the base folder on a 1 MiB tmpfs (root only, in a mount namespace of this process's
  own), filled for the middle third of the load: the log stops growing, a share made then fails
  with the page's error and leaves no token file, and once there is room a share is stored.
"""
import asyncio
import ctypes
import os
import subprocess
import sys
import threading
import time

from flood import FLOOD_ADDRESSES, Flood, play_and_check, timed_describe, timed_page
from soak import Player

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18


class FloodWaves:
    """Waves of flood connections on a thread of their own (opening 30,000 sockets blocks), until
    stop(); a wave under way runs to its end, when the proxy's first-request deadline has closed
    all of it (abort() cuts it short, for a run that failed)."""

    def __init__(self, port, count, trickle_every, deadline, pause):
        self.port, self.count, self.trickle_every, self.deadline, self.pause = (port, count, trickle_every,
                                                                                 deadline, pause)
        self.waves = []  # (opened, failed to open, closed by the proxy, seconds to open)
        self.active = False
        self._no_more = threading.Event()
        self._abort = threading.Event()
        self._thread = None

    def wave(self):
        # Spawned, not forked: a forked worker would hold copies of the players' sockets, and a
        # player's close would not reach the proxy while the wave lasts.
        flood = Flood(self.port, self.count, self.trickle_every, self.deadline + 60 + self.count / 500,
                      context="spawn")
        self.active = True
        try:
            flood.start()
            end = time.monotonic() + 120 + self.count / 250
            while not flood.poll() and time.monotonic() < end and not self._abort.is_set():
                time.sleep(0.2)
            # Every connection the cap let in waits for the deadline (the trickling ones too).
            self._abort.wait(self.deadline + 10)
            if self._abort.is_set():
                return
            closed = flood.closed_by_proxy()
            self.waves.append((flood.opened, flood.failed, closed, round(flood.opened_in or 0, 1)))
        finally:
            flood.close()
            self.active = False

    def run(self):
        while not self._no_more.is_set():
            self.wave()
            self._no_more.wait(self.pause)

    def start(self):
        self._thread = threading.Thread(target=self.run, daemon=True)
        self._thread.start()

    def stop(self, timeout):
        self._no_more.set()
        if self._thread:
            self._thread.join(timeout)

    def abort(self):
        self._no_more.set()
        self._abort.set()


class StuckViewers:
    """Every `every` seconds a batch of viewers plays with a 2 KiB receive window and stops
    reading; after `wait` seconds each reads what is left, and must find its connection ended."""

    def __init__(self, port, url, batch, every, wait):
        self.port, self.url, self.batch, self.every, self.wait = port, url, batch, every, wait
        self.started = self.ended = self.refused = 0
        self.stuck = 0  # stalled at this moment

    async def one(self):
        p = Player("127.0.0.1", self.port, self.url)
        try:
            reader, writer, reply = await p.start("RTP/AVP/TCP;unicast;interleaved=0-1", rcvbuf=2048)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            self.refused += 1
            return
        if " 200 " not in reply[:20]:
            self.refused += 1
            writer.close()
            return
        self.started += 1
        self.stuck += 1
        try:
            await asyncio.sleep(self.wait)
            # What the proxy had sent before it gave up, then the end; data that keeps coming
            # means it is still serving this viewer.
            end = time.monotonic() + 5
            while time.monotonic() < end:
                chunk = await asyncio.wait_for(reader.read(1 << 20), max(0.01, end - time.monotonic()))
                if not chunk:
                    self.ended += 1
                    break
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
        finally:
            self.stuck -= 1
            writer.close()

    async def run(self, until):
        tasks = set()
        while not until():
            for _ in range(self.batch):
                t = asyncio.create_task(self.one())
                tasks.add(t)
                t.add_done_callback(tasks.discard)
            for _ in range(int(self.every)):
                if until():
                    break
                await asyncio.sleep(1)
        if tasks:
            await asyncio.wait(tasks, timeout=self.wait + 30)


class SteadyViewers:
    def __init__(self, port, url, count):
        self.port, self.url = port, url
        self.results = [{} for _ in range(count)]

    async def run(self, until):
        await asyncio.gather(*(play_and_check(self.port, self.url, until, r) for r in self.results),
                             return_exceptions=True)

    def good(self, r):
        return (r.get("packets", 0) > 0 and r.get("gaps", 1) == 0 and r.get("longest_silence", 99) < 3
                and r.get("reply", "").startswith("RTSP"))


class Probes:
    def __init__(self, port, web, url, every):
        self.port, self.web, self.url, self.every = port, web, url, every
        self.describes, self.pages = [], []

    async def run(self, until):
        while not until():
            for fn, out in ((timed_describe(self.port, self.url), self.describes), (timed_page(self.web), self.pages)):
                try:
                    out.append(await fn)
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                    out.append((99.0, False))
            await asyncio.sleep(self.every)

    @staticmethod
    def worst(samples):
        return max((t for t, _ in samples), default=0.0)


def private_mounts():
    """A mount namespace of this process's own (its children share it), so that the tmpfs is seen
    by the proxy and this script only, and goes with them. None, or the reason it cannot be."""
    if os.geteuid() != 0:
        return "not running as root"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return f"unshare: {os.strerror(ctypes.get_errno())}"
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return f"mount --make-rprivate /: {os.strerror(ctypes.get_errno())}"
    return None


class FullDisk:
    """The base folder on a 1 MiB tmpfs; fill() takes the last byte, free() gives it back."""

    def __init__(self, base):
        self.base = base
        self.mounted = False
        self.skipped = None
        self.full = False
        self.results = []  # (what, good)

    def mount(self):
        self.skipped = private_mounts()
        if self.skipped:
            return False
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", self.base],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipped = "mount: " + r.stderr.strip()
            return False
        self.mounted = True
        return True

    def fill(self):
        fd = os.open(os.path.join(self.base, "filler"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for _ in range(1024):
                os.write(fd, b"f" * 4096)
        except OSError:
            pass  # ENOSPC: full
        finally:
            os.close(fd)
        st = os.statvfs(self.base)
        self.full = True
        return st.f_bavail == 0

    def free(self):
        os.remove(os.path.join(self.base, "filler"))
        self.full = False

    def log_size(self):
        try:
            return os.path.getsize(os.path.join(self.base, "QPRX.log"))
        except OSError:
            return 0

    def token_files(self):
        out = []
        for root, _, files in os.walk(os.path.join(self.base, "tokens")):
            out += [os.path.join(root, f) for f in files]
        return out

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.base], capture_output=True)
            self.mounted = False


async def share(web, credentials, camera):
    """The share page's answer (head and body) as text."""
    reader, writer = await asyncio.open_connection("127.0.0.1", web)
    writer.write(f"GET /share.html?publicauth={credentials}&src={camera} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Connection: close\r\n\r\n".encode())
    data = b""
    end = time.monotonic() + 10
    while time.monotonic() < end:
        chunk = await asyncio.wait_for(reader.read(65536), max(0.01, end - time.monotonic()))
        if not chunk:
            break
        data += chunk
    writer.close()
    return data.decode(errors="replace")


class FaultSet:
    """All of the above over one proxy: started together, stopped together, reported together."""

    def __init__(self, args, port, web, url, stuck_url, deadline, send_timeout, disk, password):
        self.args, self.port, self.web, self.url, self.disk = args, port, web, url, disk
        self.password = password
        self.deadline = deadline
        self.waves = FloodWaves(port, args.flood, args.trickle_every, deadline, args.flood_pause)
        # Looked at again well after the send timeout (and after the 3 s the proxy gives a link).
        self.stuck = StuckViewers(port, stuck_url, args.stuck, args.stuck_every, send_timeout * 2 + 10)
        self.steady = SteadyViewers(port, url, args.steady)
        self.probes = Probes(port, web, url, args.probe_every)
        self.stopping = False
        self.disk_checks = []
        self.failures = []

    def warm_up(self):
        warm = FloodWaves(self.port, self.args.flood, self.args.trickle_every, self.deadline, 0)
        return asyncio.create_task(asyncio.to_thread(warm.wave))

    def active(self):
        now = []
        if self.waves.active:
            now.append("flood")
        if self.disk and self.disk.full:
            now.append("disk full")
        if self.stuck.stuck:
            now.append(f"{self.stuck.stuck} stuck")
        return ", ".join(now)

    def start(self, seconds):
        until = lambda: self.stopping  # noqa: E731
        self.waves.start()
        return [asyncio.create_task(x.run(until)) for x in (self.stuck, self.steady, self.probes)] + \
            [asyncio.create_task(self.disk_phase(seconds))]

    async def stop(self, running, sample):
        self.stopping = True
        stopper = asyncio.create_task(asyncio.to_thread(self.waves.stop, self.deadline + 200))
        while not stopper.done():
            sample()
            await asyncio.sleep(1)
        for task, result in zip(running, await asyncio.gather(*running, return_exceptions=True)):
            if isinstance(result, BaseException):
                print(f"{task.get_coro().__qualname__} failed: {result!r}", file=sys.stderr)
                self.failures.append(f"{task.get_coro().__qualname__} failed: {result!r}")

    def abandon(self):
        self.stopping = True
        self.waves.abort()

    async def wait(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.stopping:
            await asyncio.sleep(1)

    async def disk_phase(self, seconds):
        """The middle third of the load on a full disk."""
        disk = self.disk
        if not disk or not disk.mounted:
            return
        await self.wait(seconds / 3)
        credentials = f"soak:{self.password}"
        filled = disk.fill()
        size = disk.log_size()
        self.disk_checks.append((filled, "the base folder's tmpfs filled to its last byte"))
        text = await share(self.web, credentials, "front")
        self.disk_checks.append((text.startswith("HTTP/1.1 200") and "The share could not be stored" in text,
                                 "a share made on the full disk is answered with the page's error"))
        self.disk_checks.append((not disk.token_files(), "and leaves no token file (not even a part)"))
        await self.wait(seconds / 3)
        # The log file may still fill the 4 KiB page it had begun; nothing past it.
        grew = disk.log_size() - size
        self.disk_checks.append((grew <= 4096, f"the log stops growing while the disk is full ({grew:+d} bytes)"))
        disk.free()
        text = await share(self.web, credentials, "front")
        self.disk_checks.append(("could not be stored" not in text and len(disk.token_files()) > 0,
                                 "with room again a share is stored"))

    def report(self, idle, peak, sanitized):
        """Prints what the faults saw; returns the checks (good, text)."""
        checks = []
        waves = self.waves.waves
        opened = sum(w[0] for w in waves)
        closed = sum(w[2] for w in waves)
        print(f"flood waves: {len(waves)} of {self.args.flood} connections from {len(FLOOD_ADDRESSES)} addresses "
              f"(a third idle, a third one byte, a third a byte every {self.args.trickle_every:g} s); opened "
              f"{opened}, failed to open {sum(w[1] for w in waves)}, closed by the proxy {closed}; seconds to "
              f"open a wave: {', '.join(str(w[3]) for w in waves)}")
        checks.append((len(waves) > 0 and opened > 0 and closed == opened,
                       f"the proxy closed every flood connection ({closed} of {opened}, {len(waves)} waves)"))
        # Three threads per playing session; a thread per flood connection would be thousands.
        checks.append((peak[2] <= idle[4] + 400,
                       f"threads do not grow with the flood ({idle[4]} idle, {peak[2]} peak)"))
        st = self.stuck
        print(f"viewers that stopped reading: {st.started} (+{st.refused} not played), ended by the proxy {st.ended}")
        checks.append((st.started > 0 and st.ended == st.started,
                       f"every viewer that stopped reading was ended by the send timeout ({st.ended} of {st.started})"))
        for i, r in enumerate(self.steady.results):
            checks.append((self.steady.good(r),
                           f"steady viewer {i}: {r.get('packets', 0)} RTP packets, {r.get('gaps')} gaps, longest "
                           f"silence {r.get('longest_silence', 0):.2f} s ({r.get('reply')})"))
        pr = self.probes
        for name, got in (("DESCRIBE", pr.describes), ("page", pr.pages)):
            times = sorted(t for t, _ in got)
            median = times[len(times) // 2] if times else 0
            worst = pr.worst(got)
            checks.append((bool(got) and all(good for _, good in got) and worst <= self.args.limit,
                           f"every {name} answered 200 within {self.args.limit:g} s ({len(got)}, worst {worst:.3f} s, "
                           f"median {median:.3f} s)"))
        checks += [(False, f) for f in self.failures]
        if self.disk and self.disk.mounted:
            checks += self.disk_checks or [(False, "the full-disk phase did not run")]
        else:
            print(f"full disk: skipped ({self.disk.skipped if self.disk else 'no disk'})")
        return checks
