#!/bin/bash
# Live stream as MPEG program stream: video transcoded to MPEG-2 (H.264 in PS shows no video), audio as MP2.
# $1: the proxy's own RTSP URL of the stream. Writes the stream to standard output.
case "$1" in rtsp://*) ;; *) echo "ffmpeg-mpg.sh: expected an rtsp:// URL" >&2; exit 2 ;; esac
# exec: the proxy stops the stream by signalling this process, which is then ffmpeg.
exec ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i "$1" \
    -map 0:v:0 -map '0:a:0?' -c:v mpeg2video -q:v 5 -g 25 -c:a mp2 -ar 48000 -f vob pipe:1
