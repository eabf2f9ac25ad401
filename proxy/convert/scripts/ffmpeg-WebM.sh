#!/bin/bash
# Live stream as WebM: VP8 and Opus, encoded in real time.
# $1: the proxy's own RTSP URL of the stream. Writes the stream to standard output.
case "$1" in rtsp://*) ;; *) echo "ffmpeg-WebM.sh: expected an rtsp:// URL" >&2; exit 2 ;; esac
# exec: the proxy stops the stream by signalling this process, which is then ffmpeg.
exec ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i "$1" \
    -map 0:v:0 -map '0:a:0?' -c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -g 50 -c:a libopus -ar 48000 -f webm pipe:1
