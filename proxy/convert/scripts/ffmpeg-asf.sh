#!/bin/bash
# Live stream as ASF: video copied, audio as AAC (plain asf: ffprobe cannot read the streaming variant).
# $1: the proxy's own RTSP URL of the stream. Writes the stream to standard output.
case "$1" in rtsp://*) ;; *) echo "ffmpeg-asf.sh: expected an rtsp:// URL" >&2; exit 2 ;; esac
# exec: the proxy stops the stream by signalling this process, which is then ffmpeg.
exec ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i "$1" \
    -map 0:v:0 -map '0:a:0?' -c:v copy -c:a aac -f asf pipe:1
