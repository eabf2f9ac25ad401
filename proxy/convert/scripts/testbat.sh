#!/bin/bash
# Test converter without ffmpeg: a deterministic text stream on standard output.
# $1: the proxy's RTSP URL (only checked and described, never opened). Starts no other
# process, so a signal to it leaves nothing behind.
case "$1" in rtsp://*) ;; *) echo "testbat.sh: expected an rtsp:// URL" >&2; exit 2 ;; esac
url="$1"
# The password never goes back out: everything between the first ':' after the scheme and '@'.
creds="${url#rtsp://}"
if [[ $creds == *@* ]]; then
    creds="${creds%%@*}"
    url="rtsp://${creds%%:*}:****@${url#*@}"
fi
printf 'testbat arguments=%d url=%s\n' "$#" "$url"
for ((i = 1; i <= 50; i++)); do
    printf 'line %04d of the test stream\n' "$i"
    read -r -t 0.02 _ # a pause without starting a process (standard input stays silent)
done
