#!/bin/bash
# One JPEG picture of the stream (the URL asks for a snapshot: the session ends after the first intra frame).
# $1: the proxy's own RTSP URL of the stream. Writes the stream to standard output.
case "$1" in rtsp://*) ;; *) echo "ffmpeg-jpg.sh: expected an rtsp:// URL" >&2; exit 2 ;; esac
# exec: the proxy stops the stream by signalling this process, which is then ffmpeg.
exec ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i "$1" \
    -map 0:v:0 -frames:v 1 -c:v mjpeg -q:v 3 -f image2pipe pipe:1
