// Entry point for every request on a client connection, the short status replies and
// the RTSP methods that need no streaming server.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/rtsp_parser.h"
#include "session/RtspMethodRules.h"
#include "session/Session.h"
#include "session/ShareLogin.h"
#include "web/ShareManager.h"

namespace {

// Room every caller of SendRTSPMsg gives (the longest reply is about 200 bytes).
constexpr size_t STATUS_REPLY_SIZE = 512;
// ProcessRTSP passes this as the capacity of its buffer when it calls ProcessOPTIONS, so every
// caller of ProcessRTSP must supply at least this much room.
constexpr int OPTIONS_REPLY_SIZE = 2000;
constexpr size_t OPTIONS_FILE_MAX = 200;
constexpr size_t BAD_REQUEST_CLEAR = 100;
constexpr int UNAUTHORIZED_TIMEOUT_S = 10;
constexpr char SERVER_LINE[] = "Server: QuorvelProxy/";

// Character i of a method word, 0 past its end.
char methodChar(const RTSPHeader& r, size_t i)
{
    // The view stops at the terminating zero, so bytes left behind it by a longer, earlier method
    // word can never match.
    const std::string_view m(r.method);
    return i < m.size() ? m[i] : 0;
}

// A share login: the token's owner, camera and server replace the request's.
bool findShareToken(RTSPHeader& r)
{
    ShareToken t;
    if (!shareMgr.FindPermissions(r.user, &t)) return false;
    copyField(r.upstreamUser, t.user);
    copyField(r.upstreamPassword, t.password);
    copyField(r.source, t.stream);
    // A token without a server keeps the server and port of the request; the port is taken only
    // together with a server name.
    if (t.server[0]) {
        copyField(r.server, t.server);
        r.serverPort = t.port;
    }
    return true;
}

// Runs for each parsed request, so a share login has to survive requests that no longer carry the
// marker password. Once a token was found, a later request with another password keeps the token's
// credentials. A marker password with an unknown token clears the flag and sends the user name and
// password upstream as they came.
void mapUpstreamCredentials(RTSPHeader& r)
{
    if (std::strcmp(r.password, SHARE_MARKER_PASSWORD) == 0) {
        if (findShareToken(r)) {
            r.shareTokenUsed = true;
            return;
        }
        r.shareTokenUsed = false;
    } else if (r.shareTokenUsed) {
        return;  // the token's credentials stay for the rest of the connection
    }
    copyField(r.upstreamUser, r.user);
    copyField(r.upstreamPassword, r.password);
}

}  // namespace

void Session::SendRTSPMsg(char* buf, const char* status)
{
    const bool unauthorized = std::atoi(status) == 401;
    metrics::refusedStatus(std::atoi(status));
    const char* auth = unauthorized ? "WWW-Authenticate: Basic realm=\"QProxy\"\r\n" : "";
    if (protocolMode >= 1 && protocolMode <= 3) {
        std::snprintf(buf, STATUS_REPLY_SIZE,
                      "HTTP/1.0 %s\r\n%s%s\r\nConnection: close\r\nContent-Type: text/html\r\n"
                      "Cache-Control: no-cache\r\n%sContent-Length: 0\r\n\r\n",
                      status, SERVER_LINE, PROGRAM_VERSION, auth);
    } else {
        std::snprintf(buf, STATUS_REPLY_SIZE,
                      "RTSP/1.0 %s\r\nCSeq: %d\r\n%s%s\r\nCache-Control: no-cache\r\n%s\r\n", status,
                      static_cast<int>(request.cseq), SERVER_LINE, PROGRAM_VERSION, auth);
        ++request.cseq;
    }
}

int Session::ProcessOPTIONS(char* buf, int size)
{
    if (!methodIs(request, "OPTIONS")) {
        buf[0] = 0;
        return 0;
    }
    protocolMode = 0;
    clientSoc.recvTimeout = rtspTimeout();
    const size_t cap = static_cast<size_t>(size);
    std::snprintf(buf, cap, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nCache-Control: no-cache\r\n",
                  static_cast<int>(request.cseq));
    ++request.cseq;
    // Sites may replace the list of methods with their own header lines. A file that cannot
    // be read whole (a read error, or a folder of that name) counts as none: half of the
    // site's lines, or none at all, would leave the reply without its method list.
    char extra[OPTIONS_FILE_MAX + 1] = {};
    bool siteLines = false;
    if (FILE* f = std::fopen("web/OPTIONS2.rtsp", "rbe")) {
        const size_t n = std::fread(extra, 1, OPTIONS_FILE_MAX, f);
        siteLines = std::ferror(f) == 0;
        if (!siteLines)
            logger.lprintf(LogUnit::LOG_ERR, "Unable to read web/OPTIONS2.rtsp. Error %d\r\n", errno);
        std::fclose(f);
        extra[n] = 0;
    }
    appendField(buf, cap,
                siteLines ? extra
                          : "Public: OPTIONS, DESCRIBE, ANNOUNCE, PLAY, SETUP, GET_PARAMETER, SET_PARAMETER, "
                            "TEARDOWN\r\n");
    appendField(buf, cap, "\r\n");
    return 1;
}

int Session::ProcessRTSP(char* buf, int len)
{
    if (!buf || len < 2 || buf[len - 1] != '\n' || buf[len - 2] != '\n') return 0;
    LogReceivedRaw(buf, len, clientSoc.sock);

    if (len <= 9 || RTSP_FillHeader(buf, &request, portIndex) < 0) {
        logger.lprintf(LogUnit::LOG_ERR, "Bad Request %s\r\n",
                       config.quicksand ? "keeping shtum" : "dropping connection");
        std::memset(buf, 0, BAD_REQUEST_CLEAR);
        if (config.quicksand) {
            metrics::proxy.refused[size_t(metrics::Refused::Quicksand)].add();
            return 0;
        }
        copyField(request.method, "T");  // makes the receive loop close after the reply
        const int mode = protocolMode;
        protocolMode = 1;
        SendRTSPMsg(buf, "400 Bad Request");
        protocolMode = mode;
        return 1;
    }

    mapUpstreamCredentials(request);
    if (request.wsKey[0] && request.user[0]) return ProcessNewWS(buf);

    switch (request.method[0]) {
    case 'D':
        if (!methodIs(request, "DESCRIBE")) break;
        protocolMode = 0;
        viewerType = 8;
        if (request.user[0] == 0) {
            clientSoc.recvTimeout = UNAUTHORIZED_TIMEOUT_S;
            SendRTSPMsg(buf, "401 Unauthorized");
            return 1;
        }
        ProcessDESCRIBE(buf);
        return 1;
    case 'G':
        if (methodChar(request, 3) != '_') {
            ProcessGET(buf, len);
            return 1;
        }
        if (!methodIs(request, "GET_PARAMETER")) break;
        clientSoc.recvTimeout = rtspTimeout();
        SendRTSPMsg(buf, "200 OK");
        return 1;
    case 'O':
        ProcessOPTIONS(buf, OPTIONS_REPLY_SIZE);
        return 1;
    case 'P':
        if (methodChar(request, 1) == 'O')
            ProcessPOST(buf, len);
        else
            ProcessPLAY(buf);
        return 1;
    case 'S':
        if (methodChar(request, 3) == 'U') {
            ProcessSETUP(buf);
            return 1;
        }
        if (methodChar(request, 3) == '_') {
            ProcessSET_PARMETER(buf);
            return 1;
        }
        break;
    case 'T':
        ProcessTEARDOWN(buf);
        return 1;
    default:
        break;
    }
    // Methods not served (ANNOUNCE, PAUSE, RECORD, ...) get no answer; the receive
    // time-out decides the connection's fate.
    buf[0] = 0;
    return 1;
}
