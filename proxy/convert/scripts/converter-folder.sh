# Shared by the HLS and picture converters; sourced, not run. They are started as
#   bash SCRIPT URL FOLDER
# from the proxy's folder and write into FOLDER below it. A single blank on standard input
# now and then means "keep going"; "q" or the end of standard input means "stop".

# Refuses what is not the URL kind ($1: a pattern such as 'rtsp://*') or not a plain folder
# of kind $2 ("hls" or "jpeg"), then enters the folder with nothing old left in it.
converter_prepare() {
    local pattern="$1" kind="$2"
    # shellcheck disable=SC2254
    case "$URL" in $pattern) ;; *) echo "$0: unexpected URL kind" >&2; exit 2 ;; esac
    case "$FOLDER" in "$kind"/*) ;; *) echo "$0: folder must lie in $kind/" >&2; exit 2 ;; esac
    case "${FOLDER#"$kind"/}" in "" | .* | */* | *..*) echo "$0: bad folder name" >&2; exit 2 ;; esac
    mkdir -p -- "$FOLDER" && cd -- "$FOLDER" || exit 2
    rm -f -- livestr.*
}

# Runs ffmpeg with the given arguments in the background until "q", the end of standard
# input, or ffmpeg's own end; then stops it and reaps it within 5 s.
converter_run() {
    ffmpeg -nostdin -hide_banner -loglevel error "$@" </dev/null &
    local ff=$! c stop=0
    # A signal from the proxy stops ffmpeg the same way, so no ffmpeg outlives this script.
    trap 'stop=1' TERM INT HUP
    while ((!stop)) && kill -0 "$ff" 2>/dev/null; do
        if IFS= read -r -n 1 -t 3 c; then
            [[ $c == q ]] && break
        elif (($? <= 128)); then
            break  # end of input: the proxy is gone
        fi
    done
    kill -TERM "$ff" 2>/dev/null
    for _ in {1..45}; do
        kill -0 "$ff" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$ff" 2>/dev/null
    wait "$ff" 2>/dev/null
    rm -f -- livestr.*
    exit 0
}
