@echo off
rem Shared by the HLS and picture converters, which are started as
rem   SCRIPT.bat "URL" "FOLDER"
rem from the proxy's folder and write into FOLDER below it. They set cf_url and cf_folder
rem and call this with SCHEME (rtsp or http) and KIND (hls or jpeg): it refuses a URL not of
rem SCHEME and a folder not plainly below KIND, then enters the folder with nothing old left
rem in it (errorlevel 2 when refused). The values travel in variables because call reads its
rem arguments once more. No setlocal here: the caller keeps the folder this enters.
if /i "%~1"=="rtsp" if /i not "%cf_url:~0,7%"=="rtsp://" goto refuse
if /i "%~1"=="http" if /i not "%cf_url:~0,4%"=="http" goto refuse
set "cf_rest=%cf_folder:*/=%"
if /i not "%cf_folder%"=="%~2/%cf_rest%" goto refuse
if "%cf_rest%"=="" goto refuse
if "%cf_rest:~0,1%"=="." goto refuse
if not "%cf_rest:..=%"=="%cf_rest%" goto refuse
if not "%cf_rest:/=%"=="%cf_rest%" goto refuse
if not "%cf_rest:\=%"=="%cf_rest%" goto refuse
if not "%cf_rest::=%"=="%cf_rest%" goto refuse
if not exist "%~2\%cf_rest%\" mkdir "%~2\%cf_rest%"
if not exist "%~2\%cf_rest%\" goto refuse
cd /d "%~2\%cf_rest%"
del /q livestr.* 2>nul
exit /b 0
:refuse
echo converter-folder.bat: unexpected URL kind or folder 1>&2
exit /b 2
