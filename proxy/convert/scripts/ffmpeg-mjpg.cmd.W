ffmpeg.exe -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %s -map 0:v:0 -an -c:v mjpeg -q:v 5 -r 10 -f mpjpeg -boundary_tag --ffserver pipe:1
