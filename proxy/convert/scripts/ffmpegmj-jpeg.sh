#!/bin/bash
# livestr.jpeg from a client-given HTTP(S) source (an MJPEG or other camera stream).
# $1: the URL to read, $2: the output folder (below the working directory).
URL="$1" FOLDER="$2"
source "$(dirname "$0")/converter-folder.sh"
converter_prepare 'http*://*' jpeg
converter_run -protocol_whitelist tcp,tls,http,https -i "$URL" -map 0:v:0 -an -vf fps=2 -c:v mjpeg -q:v 3 \
    -f image2 -update 1 -atomic_writing 1 livestr.jpeg
