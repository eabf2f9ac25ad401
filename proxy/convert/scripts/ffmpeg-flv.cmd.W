ffmpeg.exe -nostdin -hide_banner -loglevel error -protocol_whitelist tcp,rtsp,rtp -rtsp_transport tcp -i %s -map 0:v:0 -map 0:a:0? -c:v copy -c:a aac -f flv pipe:1
