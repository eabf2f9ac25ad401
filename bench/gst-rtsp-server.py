#!/usr/bin/python3
"""The GStreamer RTSP server a user might run instead of the relay, for the benchmark.

Serves one H.264 clip (any container GStreamer demuxes, e.g. Matroska) at rtsp://127.0.0.1:PORT/cam
with one shared media pipeline for all viewers (demuxer, h264parse, rtph264pay), paced by the
clip's timestamps; viewers may take TCP interleaved or UDP. Prints "listening on 127.0.0.1:PORT"
once it serves, and stops on SIGINT/SIGTERM.

  bench/gst-rtsp-server.py PORT CLIP.mkv
Needs Debian's python3-gi and gir1.2-gst-rtsp-server-1.0 (run with the system python3).
"""
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    port, clip = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    server.set_backlog(1024)
    # A thread per client context: with the default of one (or any fixed number) for all, concurrent
    # TCP viewers of the shared media stall the server.
    server.get_thread_pool().set_max_threads(int(os.environ.get("GST_MAX_THREADS", "-1")))
    factory = GstRtspServer.RTSPMediaFactory()
    location = clip.replace("\\", "\\\\").replace('"', '\\"')
    factory.set_launch(f'( filesrc location="{location}" ! matroskademux ! h264parse ! '
                       f'rtph264pay name=pay0 pt=96 config-interval=-1 )')
    factory.set_shared(os.environ.get("GST_SHARED", "1") == "1")
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        print(f"cannot listen on 127.0.0.1:{port}", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"listening on 127.0.0.1:{server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
