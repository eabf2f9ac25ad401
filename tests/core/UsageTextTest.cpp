#include <string>

#include <gtest/gtest.h>

#include "core/UsageText.h"

// Written line by line from the documented option list.
TEST(UsageText, ByteForByte)
{
    const std::string expected =
        "Quorvel RTSP/ONVIF/HTTP Proxy version 2.3.1.0.L options:\n"
        "  -            - Run from commandline without parameters\n"
        "  -a <ip.addr> Our IP Address for ONVIF Discovery. (default=lookup of hostname)\n"
        "  -g <ip.addr> Default gateway address (Some ONVIF clients need this)\n"
        "  -t <port>    Our TCP port for RTSP connections. (default 554)\n"
        "  -w <port>    Our Web http port for camera control connection. (default 80)\n"
        "  -w <port> [server] [<port> <server>] list of ports with default servers. \n"
        "  -W <port>-<port> <ip.addr:port>               Port range to issue query to multicast address \n"
        "  -x [port]    Use TLS, +list of alternative TLS (new SSL) ports.\n"
        "  -X [port]    As above but Force TLS with redirect.\n"
        "  -D <days>    Days to keep HSTS (SSL) active. Default 0 or 365 if -X.\n"
        "  -u <port>    UDP port for RTP Responses. (default 5544)\n"
        "  -i           Force Interleaved RTP over RTSP solves some NAT issues\n"
        "               It is better to use interleave=1 on a per connection basis\n"
        "  -s <suffix>  Suffix for all Quorvel Server addresses e.g. .example.net:4444\n"
        "  -d           Allow dots (.) in Quorvel Server addresses !Security risk!\n"
        "  -e <seconds> RTSP Expriry period (60), socket expire if different.\n"
        "  -E <seconds> Expiry preiod before returning 404 if camera not online\n"
        "  -P           Don't Prefix each intra frame with SPS/PPS. (was -p Do Prefix)\n"
        "  -b <payload> Base RTP payload (default 97, so audio=98 & video=99)\n"
        "  -v <server>  Quorvel StreamingServer name. (default hostname)\n"
        "               Don't use if -w port with server option is used\n"
        "  -I <duraton> Duration (ms) of Intro video for HLS (Default 6000)\n"
        "  -h <file>\tDefault HTML file to return (auth.html)\n"
        "  -H <hours>\tHLS/JPEG Timeout for ffmpeg max duration (default 6)\n"
        "  -c <cookie>  Static cookie parameters e.g. -c key=value\n"
        "               These Cookies are not sent to the browser\n"
        "  -N           Nagles algorithm. Delay before sending small data.\n"
        "  -f <bytes>   Fragsize for RTP data. (1400)\n"
        "  -T <pass>    Password to allow Telnet access to logging.\n"
        "  -S <SS-Max>  Maximum number of StreamingServer connections for ONVIF (10)\n"
        "  -C <s-max>   Max number of HTTP sessions (1000, 0 to disable session control)\n"
        "  -q           Quicksand. Disable quicksand (non-response) to bad requests.\n"
        "  -z           Don't Pack HTML/XML spaces.\n"
        "  -R <level>   Referer allow: 0-any, 1-manual, 2-only self. Default 1.\n"
        "  -G <mode>    GPS Data Mode (default 1)\n"
        "  -K <klv>     16 Byte Hex string for KLV metadata header.\n"
        "               e.g. 05 04 03 02 01 04... \n"
        "  -L <logging> Sum log classes: 1,  2,  4,  8,  16, 32,  64, 128, 256\n"
        "                               Err Inf Evt Msg FMSG cmd FCMD HTTP Hddr\n"
        "  -M <mac:ad>  MAC Addressfor ONVIF Networking reponses.\n"
        "  -2 <host:port>   RtcGate port if supported.\n"
        "  -2d <host:port>  Same as above but disable SSL (debug).\n"
        "\n"
        "If parameters are left completely blank the last used parameters\n"
        "will be loaded from the config file.\n";
    EXPECT_EQ(std::string(UsageText()), expected);
}
