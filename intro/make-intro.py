#!/usr/bin/env python3
"""Makes an intro clip in the three files the proxy plays before a live stream:
NAME.info (one STREAM_INFO frame), NAME.init (one SI_INIT frame with the
parameter sets) and NAME.data (PACKET_DATA frames, one per picture).

    intro/make-intro.py [NAME] [SECONDS]

Needs ffmpeg with libx264. Each QRPLAY frame is a 4-byte big-endian body
length followed by the body."""
import struct
import subprocess
import sys
from pathlib import Path

name = sys.argv[1] if len(sys.argv) > 1 else "welcome"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
width, height, fps = 160, 120, 10
interval_ms = 1000 // fps
here = Path(__file__).resolve().parent

annexb = subprocess.run(
    ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc=size={width}x{height}:rate={fps}",
     "-t", str(seconds), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
     "-g", str(fps), "-bf", "0", "-f", "h264", "-"],
    check=True, capture_output=True).stdout


def nal_units(data):
    """Splits an Annex-B byte stream at its start codes."""
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        unit = data[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        yield unit


def frame(body):
    return struct.pack(">I", len(body)) + body


sps = pps = None
pictures = []
for unit in nal_units(annexb):
    kind = unit[0] & 0x1F
    if kind == 7 and sps is None:
        sps = unit
    elif kind == 8 and pps is None:
        pps = unit
    elif kind in (1, 5):
        pictures.append(unit)

VIDEO_ID = 1
info = frame(bytes([14, 1, 2, VIDEO_ID]) + struct.pack(">IIII", 1, width, height, interval_ms) + b"\x00")
init = frame(bytes([4, 2]) + struct.pack(">I", len(sps)) + sps + struct.pack(">I", len(pps)) + pps)
assert len(info) <= 100 and len(init) <= 100, "intro headers must stay within 100 bytes"

data = b""
for n, picture in enumerate(pictures):
    payload = struct.pack(">I", len(picture)) + picture
    body = bytes([6, VIDEO_ID]) + struct.pack(">II", n * interval_ms, len(payload)) + payload
    assert len(body) <= 19996, "an intro frame must fit the proxy's receive buffer"
    data += frame(body)

(here / f"{name}.info").write_bytes(info)
(here / f"{name}.init").write_bytes(init)
(here / f"{name}.data").write_bytes(data)
print(f"{name}: {len(pictures)} pictures, {len(data)} bytes of data")
