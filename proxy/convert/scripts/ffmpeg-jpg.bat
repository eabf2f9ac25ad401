@echo off
rem One picture of the stream as JPEG.
rem %1: the proxy's own RTSP URL of the stream, in quotes. Writes the stream to standard output.
setlocal DisableDelayedExpansion
set "url=%~1"
if /i not "%url:~0,7%"=="rtsp://" exit /b 2
ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %1 -map 0:v:0 -frames:v 1 -c:v mjpeg -q:v 3 -f image2pipe pipe:1
