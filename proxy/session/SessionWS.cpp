// Browser players over WebSocket: the upgrade, the message loop, and the guarded relay
// between the browser's QRPLAY messages and the streaming server.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/HeaderLines.h"
#include "session/Session.h"
#include "session/WebSocketRules.h"
#include "upstream/qrproto.h"
#include "web/CookieManager.h"
#include "web/ShareManager.h"
#include "websocket/webSocket.h"

namespace {

// refuse() and the 101 answer are written with this limit, so the buffer handed to ProcessNewWS
// must hold at least 512 bytes.
constexpr size_t WS_REPLY_SIZE = 512;

// Credentials a browser attaches by itself (Basic authorization, x-quorvel header) as
// opposed to ones the page put into the URL (publicauth=, ses=, user:password@).
bool urlCarriesCredentials(std::string_view url)
{
    // The '@' counts only before the '?', where it separates user:password from the host.
    // "/live?mail=a@b" therefore carries no credentials, while "ses=" and "publicauth=" count
    // anywhere in the URL.
    const std::string_view path = url.substr(0, url.find('?'));
    return url.find("publicauth=") != std::string_view::npos || url.find("ses=") != std::string_view::npos ||
           path.find('@') != std::string_view::npos;
}

void refuse(char* buf, const char* status, const char* extra)
{
    metrics::refusedStatus(std::atoi(status));
    std::snprintf(
        buf, WS_REPLY_SIZE,
        "HTTP/1.1 %s\r\nServer: QuorvelProxy/%s\r\nConnection: close\r\n%sContent-Length: 0\r\n\r\n", status,
        PROGRAM_VERSION, extra);
}

}  // namespace

namespace wsrules {

const char* refusal(const RTSPHeader& r, std::string_view requestText, int refererMode)
{
    const auto version = findHeaderValue(requestText, "Sec-WebSocket-Version: ", 10);
    if (!ws::keyIsValid(r.wsKey)) return "400 Bad Request";
    if (!version || *version != "13") return "426 Upgrade Required";
    // A refererMode of 0 switches this check off. Otherwise a request with refererState 0 needs
    // credentials in its URL, because those show that the page knew them itself.
    if (refererMode != 0 && r.refererState == 0 && !urlCarriesCredentials(r.url)) return "403 Forbidden";
    return nullptr;
}

const char* checkBrowserMessage(const RTSPHeader& r, const unsigned char* m, unsigned len)
{
    // m must hold at least four bytes whatever len says, as the comparison reads all four.
    // WSProcessWS ensures this with its size check, which lets a message under five bytes through
    // only when it has exactly four.
    if (len < 5) return std::memcmp(m, "\0\0\0\0", 4) == 0 && len == 4 ? nullptr : "short";
    const uint8_t type = m[4];
    if (type == qr::VIEWER_TYPE_MSG) return "viewer type";
    // A list of what is allowed: a message type added to the protocol stays refused for share
    // viewers until it is named here.
    if (r.shareTokenUsed) {
        switch (type) {
        case qr::AUTHENTICATE:
        case qr::STREAM_REQUEST:
        case qr::PLAYER_REPORT:
        case qr::STARTSTREAMING:
        case qr::STOPSTREAMING:
        case qr::INTRA_REQUEST_MSG:
            break;
        default:
            return "not for a share";
        }
    }
    return nullptr;
}

std::optional<std::string_view> streamRequestName(const unsigned char* m, unsigned len)
{
    constexpr unsigned NAME_AT = 10;
    if (len < NAME_AT) return std::nullopt;
    const uint32_t n = uint32_t(m[6]) << 24 | uint32_t(m[7]) << 16 | uint32_t(m[8]) << 8 | m[9];
    // Equality also keeps the name inside the message: with len 15 the field must say 5, and the
    // view then covers bytes 10 to 14. A message shorter than ten bytes has left already, so the
    // subtraction cannot wrap.
    if (n != len - NAME_AT) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(m) + NAME_AT, n);
    // A reader that stops at the NUL would see a shorter name than the one compared with the
    // session's source.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    return name;
}

}  // namespace wsrules

int Session::ProcessNewWS(char* buf)
{
    protocolMode = 4;
    connKind.set(metrics::Conn::WebSocket);
    const bool advanced = std::strstr(request.url, "socketAdv") != nullptr;
    viewerType = advanced ? qr::VIEWER_WS_ADVANCED : qr::VIEWER_WS_CONTROL;
    const char* modeName = advanced ? "WebAdvanced" : "WebControl";
    logger.lprintf(LogUnit::LOG_INFO, "Upgrading to WebSocket (mode %s)\r\n", modeName);
    logger.SetThreadName("WSoc");

    if (const char* status = wsrules::refusal(request, buf, config.refererMode)) {
        logger.lprintf(LogUnit::LOG_ERR, "WebSocket upgrade refused: %s\r\n", status);
        refuse(buf, status, std::strncmp(status, "426", 3) == 0 ? "Sec-WebSocket-Version: 13\r\n" : "");
        copyField(request.method, "T");
        return 1;
    }

    const std::string accept = ws::acceptKey(request.wsKey);
    std::snprintf(buf, WS_REPLY_SIZE,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n",
                  accept.c_str());
    const bool upgraded = SafeSend(&clientSoc, buf, int(std::strlen(buf)), false) > 0;
    buf[0] = 0;

    if (upgraded && StartQRPLAY("HTTP")) {
        QSendAuth();
        clientSoc.recvTimeout = 0;
        if (setSocketRecvTimeout(clientSoc.sock, 0) != 0)
            logger.lprintf(LogUnit::LOG_ERR, "Unable to zero socket timeout for WebSocket. Error %d\r\n",
                           WSAGetLastError());
        for (;;) {
            int len = 0;
            const int op = getFrame(buf, len, clientSoc, ws::MESSAGE_ROOM);
            if (op == ws::OP_BINARY) {
                if (!WSProcessWS(buf, unsigned(len))) break;
            } else if (op != ws::OP_TEXT && op != ws::OP_PING && op != ws::OP_PONG) {
                break;
            }
        }
    }
    logger.lprintf(LogUnit::LOG_INFO, "Exiting WSProcessWS loop\r\n");
    buf[0] = 0;
    copyField(request.method, "T");
    return 1;
}

int Session::WSProcessWS(char* msg, unsigned len)
{
    const auto* m = reinterpret_cast<const unsigned char*>(msg);
    const unsigned expected =
        len >= 5 ? (uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3]) + 4u : 4u;
    if (len > WS_MESSAGE_MAX || len != expected) {
        logger.lprintf(LogUnit::LOG_ERR, "WebSocket too big %d (vs %d) bytes. Unsafe to send?\r\n", int(len),
                       int(expected));
        return 0;
    }
    if (const char* why = wsrules::checkBrowserMessage(request, m, len)) {
        if (len >= 5 && m[4] == qr::VIEWER_TYPE_MSG)
            logger.lprintf(LogUnit::LOG_ERR, "WebSocket wrong client type %d not allowed.\r\n",
                           len >= 6 ? m[5] : 0);
        else
            logger.lprintf(LogUnit::LOG_ERR, "WebSocket message type %d refused (%s)\r\n",
                           len >= 5 ? m[4] : 0, why);
        return 0;
    }
    if (len >= 5 && m[4] == qr::STREAM_REQUEST) {
        const auto name = wsrules::streamRequestName(m, len);
        const std::string shown(name ? *name : std::string_view("?"));
        logger.lprintf(LogUnit::LOG_INFO, "WS Stream Request for: %s\r\n", shown.c_str());
        if (!name || (request.source[0] && *name != std::string_view(request.source))) {
            logger.lprintf(LogUnit::LOG_ERR, "WS Request rejected '%s' is not '%s'\r\n", request.source,
                           shown.c_str());
            return 0;
        }
        viewer.play(request.server, *name, metrics::Transport::WebSocket);
    }
    if (len >= 5 && m[4] == qr::PLAYER_REPORT && request.shareTokenUsed && !ShareStillValid()) {
        logger.lprintf(LogUnit::LOG_ERR, "WS Share token %s missing. Dropping socket\r\n",
                       MaskedToken(request.user).c_str());
        return 0;
    }
    if (SafeSend(&qssSoc, msg, int(len), false) != int(len)) return 0;
    RefreshWebSession();
    return 1;
}

int Session::WSProcessQRPLAY(char* buf, unsigned n)
{
    const auto* b = reinterpret_cast<const unsigned char*>(buf);
    if (n >= 2 && b[4] == qr::ENCODER_MESSAGE && b[5] == qr::ENC_EVENT) return 1;
    if (b[4] == qr::PLAYER_REPORT && request.shareTokenUsed && !ShareStillValid()) {
        logger.lprintf(LogUnit::LOG_ERR, "WS Share token %s missing. Dropping socket\r\n",
                       MaskedToken(request.user).c_str());
        SafeShutdown(&clientSoc, SD_BOTH);
        return 1;
    }
    makeFrame(ws::FIRST_BYTE_BINARY, b, int(n) + 4, clientSoc);
    metrics::sent(metrics::Transport::WebSocket, n + 4, 1);
    // Media packets (25 and more a second per viewer) are logged only with full message logging.
    logger.lprintf(b[4] == qr::PACKET_DATA ? LogUnit::LOG_FMSG : LogUnit::LOG_INFO,
                   "WS Traffic response %d bytes\r\n", int(n));
    return 1;
}

bool Session::ShareStillValid()
{
    ShareToken t;
    return shareMgr.FindPermissions(request.user, &t) == 1;
}

void Session::RefreshWebSession()
{
    // Looked up by its identifier: the record may have been reused since the upgrade.
    if (!request.webSession || !cookieMgr) return;
    if (Cookie* c = cookieMgr->Find(request.webSession)) c->unlock();
}
