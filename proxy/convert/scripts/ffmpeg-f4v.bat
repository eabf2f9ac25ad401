@echo off
rem Live stream as F4V (video copied, audio as AAC).
rem %1: the proxy's own RTSP URL of the stream, in quotes. Writes the stream to standard output.
setlocal DisableDelayedExpansion
set "url=%~1"
if /i not "%url:~0,7%"=="rtsp://" exit /b 2
ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %1 -map 0:v:0 -map 0:a:0? -c:v copy -c:a aac -f f4v -movflags frag_keyframe+empty_moov pipe:1
