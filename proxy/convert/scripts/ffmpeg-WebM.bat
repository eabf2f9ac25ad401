@echo off
rem Live stream as WebM: video transcoded to VP8, audio to Opus.
rem %1: the proxy's own RTSP URL of the stream, in quotes. Writes the stream to standard output.
setlocal DisableDelayedExpansion
set "url=%~1"
if /i not "%url:~0,7%"=="rtsp://" exit /b 2
ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %1 -map 0:v:0 -map 0:a:0? -c:v libvpx -deadline realtime -cpu-used 8 -b:v 1M -g 50 -c:a libopus -ar 48000 -f webm pipe:1
