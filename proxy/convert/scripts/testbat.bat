@echo off
rem Test converter without ffmpeg: a deterministic text stream on standard output.
rem %1: the proxy's RTSP URL (only checked and described, never opened). Starts no other program.
setlocal DisableDelayedExpansion
set "url=%~1"
if /i not "%url:~0,7%"=="rtsp://" (
    echo testbat.bat: expected an rtsp:// URL 1>&2
    exit /b 2
)
set n=0
:count
if "%~1"=="" goto counted
set /a n+=1
shift
goto count
:counted
rem The password never goes back out: everything between the first ':' after the scheme and '@'.
set "rest=%url:~7%"
set "user="
set "host="
for /f "tokens=1* delims=@" %%a in ("%rest%") do (
    set "creds=%%a"
    set "host=%%b"
)
for /f "tokens=1 delims=:" %%u in ("%creds%") do set "user=%%u"
setlocal EnableDelayedExpansion
if defined host (set "shown=rtsp://!user!:****@!host!") else set "shown=!url!"
echo testbat arguments=!n! url=!shown!
endlocal
set /a i=10000
:line
set /a i+=1
echo line %i:~1% of the test stream
if %i% lss 10050 goto line
