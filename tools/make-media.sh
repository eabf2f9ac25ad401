#!/usr/bin/env bash
# Generates the media fixtures of qss-sim with ffmpeg into a cache folder (default media-cache/).
# Files that already exist are kept. Usage: tools/make-media.sh [FOLDER]
set -euo pipefail

out="${1:-media-cache}"
mkdir -p "$out/rec"

if ! command -v ffmpeg >/dev/null 2>&1; then
    echo "make-media.sh: ffmpeg not found (apt-get install -y ffmpeg)" >&2
    exit 3
fi

encoders="$(ffmpeg -hide_banner -encoders 2>/dev/null || true)"
has_encoder() { grep -qw "$1" <<<"$encoders"; }

# Runs ffmpeg into a temporary name and renames it on success, so an interrupted run leaves no half file.
encode() {
    local target="$1"; shift
    [ -s "$out/$target" ] && return 0
    local tmp="$out/.tmp.$$.${target##*/}"
    if ffmpeg -hide_banner -loglevel error -nostdin -y "$@" "$tmp"; then
        mv "$tmp" "$out/$target"
        echo "made $out/$target"
    else
        rm -f "$tmp"
        echo "make-media.sh: failed to make $target" >&2
        return 1
    fi
}

pattern() { echo "testsrc2=size=$1:rate=25:duration=$2"; }
tone() { echo "sine=frequency=$1:sample_rate=8000:duration=$2"; }

# H.264: no B-frames (access units in presentation order), an IDR every second; the busy test
# pattern keeps IDR units far above 1400 bytes, so RTP fragmentation is exercised.
x264=(-c:v libx264 -preset veryfast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -f h264)
encode h264_320x240.h264 -f lavfi -i "$(pattern 320x240 4)" "${x264[@]}" -profile:v baseline
encode h264_1280x720.h264 -f lavfi -i "$(pattern 1280x720 4)" "${x264[@]}" -profile:v high

if has_encoder libx265; then
    encode h265_320x240.h265 -f lavfi -i "$(pattern 320x240 4)" -c:v libx265 -preset veryfast \
        -x265-params "keyint=25:min-keyint=25:bframes=0:scenecut=0:log-level=error" -pix_fmt yuv420p -f hevc
fi

# Raw G.711, 8 kHz mono: the sim cuts it into 20 ms frames of 160 bytes.
encode pcma_8k.alaw -f lavfi -i "$(tone 440 4)" -ac 1 -ar 8000 -c:a pcm_alaw -f alaw
encode pcmu_8k.ulaw -f lavfi -i "$(tone 440 4)" -ac 1 -ar 8000 -c:a pcm_mulaw -f mulaw

if has_encoder libopus; then
    encode opus_48k.ogg -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" -ac 1 -c:a libopus \
        -b:a 32k -frame_duration 20 -f ogg
fi
if has_encoder libopencore_amrnb; then
    encode amrnb_8k.amr -f lavfi -i "$(tone 440 4)" -ac 1 -ar 8000 -c:a libopencore_amrnb -b:a 12.2k -f amr
fi

encode snapshot.jpg -f lavfi -i "$(pattern 320x240 1)" -frames:v 1 -q:v 5 -f image2 -c:v mjpeg

# Two recordings named in the two date forms the clients understand; each has an elementary-stream
# companion (same base name) that qss-sim plays for a Playback request.
for rec in 13-12-2026_14-30-05 20261213_150000; do
    encode "rec/$rec.h264" -f lavfi -i "$(pattern 320x240 2)" "${x264[@]}" -profile:v baseline
    encode "rec/$rec.mp4" -f h264 -r 25 -i "$out/rec/$rec.h264" -c copy -f mp4
done

if [ ! -s "$out/gps.nmea" ]; then
    cat >"$out/gps.nmea" <<'NMEA'
$GPRMC,143005,A,4807.038,N,01131.000,E,022.4,084.4,131226,003.1,W*6A
$GPGGA,143005,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47
$GPRMC,143006,A,4807.040,N,01131.004,E,022.4,084.4,131226,003.1,W*6B
$GPGGA,143006,4807.040,N,01131.004,E,1,08,0.9,545.4,M,46.9,M,,*48
NMEA
    echo "made $out/gps.nmea"
fi
