@echo off
rem Live stream as MPEG program stream: video transcoded to MPEG-2, audio as MP2.
rem %1: the proxy's own RTSP URL of the stream, in quotes. Writes the stream to standard output.
setlocal DisableDelayedExpansion
set "url=%~1"
if /i not "%url:~0,7%"=="rtsp://" exit /b 2
ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %1 -map 0:v:0 -map 0:a:0? -c:v mpeg2video -q:v 5 -g 25 -c:a mp2 -ar 48000 -f vob pipe:1
