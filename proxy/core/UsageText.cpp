/*
 * Supplies the command-line help as one string literal that the compiler joins from many pieces,
 * with line ends and version suffix chosen per platform by macros. PrintUsage writes that same
 * text to standard output, so both ways of getting it agree.
 */
#include "core/UsageText.h"

#include <cstdio>

#ifdef _WIN32
// These have to be macros that expand to string literals: neighbouring literals are joined at
// compile time, which a variable would not allow.
#define NL "\r\n"
// The version number is written once per platform and only the last letter differs, so a new
// version has to be entered in both branches.
#define USAGE_VERSION "2.3.1.0.W"
#else
#define NL "\n"
#define USAGE_VERSION "2.3.1.0.L"
#endif

// The result points to static storage: it stays valid for the whole run and must not be freed or
// modified.
const char* UsageText()
{
    // Each printed line needs its own NL, because a piece without one runs on into the next, as
    // the -W entry does over two source lines. The defaults named here are plain words and not
    // read from the settings, so a changed default has to be changed here too. Two NL in a row
    // make the blank line before the closing paragraph.
    return "Quorvel RTSP/ONVIF/HTTP Proxy version " USAGE_VERSION " options:" NL
           "  -            - Run from commandline without parameters" NL
           "  -a <ip.addr> Our IP Address for ONVIF Discovery. (default=lookup of hostname)" NL
           "  -g <ip.addr> Default gateway address (Some ONVIF clients need this)" NL
           "  -t <port>    Our TCP port for RTSP connections. (default 554)" NL
           "  -w <port>    Our Web http port for camera control connection. (default 80)" NL
           "  -w <port> [server] [<port> <server>] list of ports with default servers. " NL
           "  -W <port>-<port> <ip.addr:port>               Port range to issue query to multicast "
           "address " NL "  -x [port]    Use TLS, +list of alternative TLS (new SSL) ports." NL
           "  -X [port]    As above but Force TLS with redirect." NL
           "  -D <days>    Days to keep HSTS (SSL) active. Default 0 or 365 if -X." NL
           "  -u <port>    UDP port for RTP Responses. (default 5544)" NL
           "  -i           Force Interleaved RTP over RTSP solves some NAT issues" NL
           "               It is better to use interleave=1 on a per connection basis" NL
           "  -s <suffix>  Suffix for all Quorvel Server addresses e.g. .example.net:4444" NL
           "  -d           Allow dots (.) in Quorvel Server addresses !Security risk!" NL
           "  -e <seconds> RTSP Expriry period (60), socket expire if different." NL
           "  -E <seconds> Expiry preiod before returning 404 if camera not online" NL
           "  -P           Don't Prefix each intra frame with SPS/PPS. (was -p Do Prefix)" NL
           "  -b <payload> Base RTP payload (default 97, so audio=98 & video=99)" NL
           "  -v <server>  Quorvel StreamingServer name. (default hostname)" NL
           "               Don't use if -w port with server option is used" NL
           "  -I <duraton> Duration (ms) of Intro video for HLS (Default 6000)" NL
           "  -h <file>\tDefault HTML file to return (auth.html)" NL
           "  -H <hours>\tHLS/JPEG Timeout for ffmpeg max duration (default 6)" NL
           "  -c <cookie>  Static cookie parameters e.g. -c key=value" NL
           "               These Cookies are not sent to the browser" NL
           "  -N           Nagles algorithm. Delay before sending small data." NL
           "  -f <bytes>   Fragsize for RTP data. (1400)" NL
           "  -T <pass>    Password to allow Telnet access to logging." NL
           "  -S <SS-Max>  Maximum number of StreamingServer connections for ONVIF (10)" NL
           "  -C <s-max>   Max number of HTTP sessions (1000, 0 to disable session control)" NL
           "  -q           Quicksand. Disable quicksand (non-response) to bad requests." NL
           "  -z           Don't Pack HTML/XML spaces." NL
           "  -R <level>   Referer allow: 0-any, 1-manual, 2-only self. Default 1." NL
           "  -G <mode>    GPS Data Mode (default 1)" NL
           "  -K <klv>     16 Byte Hex string for KLV metadata header." NL
           "               e.g. 05 04 03 02 01 04... " NL
           "  -L <logging> Sum log classes: 1,  2,  4,  8,  16, 32,  64, 128, 256" NL
           "                               Err Inf Evt Msg FMSG cmd FCMD HTTP Hddr" NL
           "  -M <mac:ad>  MAC Addressfor ONVIF Networking reponses." NL
           "  -2 <host:port>   RtcGate port if supported." NL
           "  -2d <host:port>  Same as above but disable SSL (debug)." NL "" NL
           "If parameters are left completely blank the last used parameters" NL
           "will be loaded from the config file." NL;
}

void PrintUsage()
{
    // fputs adds no line end of its own, and the text already closes with one. It also does no
    // formatting, so a percent sign added to the text would print as it stands.
    std::fputs(UsageText(), stdout);
    // Flushed at once, so the text gets out even when output is buffered into a pipe and the
    // process then ends without a normal exit.
    std::fflush(stdout);
}
