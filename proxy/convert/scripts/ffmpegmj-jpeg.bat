@echo off
rem livestr.jpeg from a client-given HTTP(S) source (an MJPEG or other camera stream).
rem %1: the URL to read, %2: the output folder (below the working directory), both in quotes.
rem ffmpeg reads its standard input: "q" stops it, the proxy's keep-going blanks are ignored.
setlocal DisableDelayedExpansion
set "cf_url=%~1"
set "cf_folder=%~2"
call "%~dp0converter-folder.bat" http jpeg
if errorlevel 1 exit /b 2
ffmpeg -hide_banner -loglevel error -protocol_whitelist tcp,tls,http,https -i %1 -map 0:v:0 -an -vf fps=2 -c:v mjpeg -q:v 3 -f image2 -update 1 -atomic_writing 1 livestr.jpeg
del /q livestr.* 2>nul
