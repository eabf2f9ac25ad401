#!/bin/bash
# The stream's latest picture as JPEG 2000 (livestr.j2k), replaced every second.
# $1: the URL to read, $2: the output folder (below the working directory).
URL="$1" FOLDER="$2"
source "$(dirname "$0")/converter-folder.sh"
converter_prepare 'rtsp://*' jpeg
converter_run -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i "$URL" -map 0:v:0 -an -vf fps=1 -c:v jpeg2000 \
    -f image2 -update 1 -atomic_writing 1 livestr.j2k
