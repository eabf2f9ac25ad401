#!/bin/bash
# HLS for browsers: livestr.m3u8 and its segments livestr.V<n>.ts (video copied, audio as AAC).
# $1: the URL to read, $2: the output folder (below the working directory).
URL="$1" FOLDER="$2"
source "$(dirname "$0")/converter-folder.sh"
converter_prepare 'rtsp://*' hls
converter_run -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i "$URL" -map 0:v:0 -map '0:a:0?' -c:v copy -c:a aac \
    -f hls -hls_time 2 -hls_list_size 5 -hls_flags delete_segments+temp_file -hls_segment_filename 'livestr.V%d.ts' livestr.m3u8
