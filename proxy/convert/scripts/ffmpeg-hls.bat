@echo off
rem HLS for browsers: livestr.m3u8 and its segments livestr.V<n>.ts (video copied, audio as AAC).
rem %1: the URL to read, %2: the output folder (below the working directory), both in quotes.
rem ffmpeg reads its standard input: "q" stops it, the proxy's keep-going blanks are ignored.
setlocal DisableDelayedExpansion
set "cf_url=%~1"
set "cf_folder=%~2"
call "%~dp0converter-folder.bat" rtsp hls
if errorlevel 1 exit /b 2
ffmpeg -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %1 -map 0:v:0 -map 0:a:0? -c:v copy -c:a aac -f hls -hls_time 2 -hls_list_size 5 -hls_flags delete_segments+temp_file -hls_segment_filename livestr.V%%d.ts livestr.m3u8
del /q livestr.* 2>nul
