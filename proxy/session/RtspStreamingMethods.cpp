// RTSP methods that drive the streaming-server link: DESCRIBE (answered later by
// SendDESCRIBE), SETUP, PLAY, TEARDOWN and SET_PARAMETER (PTZ).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/rtsp_parser.h"
#include "session/GpsKlv.h"
#include "session/RtspMethodRules.h"
#include "session/Session.h"
#include "upstream/qrproto.h"

namespace {

// Room every handler may use in the request buffer for its reply.
constexpr size_t REPLY_SIZE = 2000;
constexpr size_t DESCRIBE_REPLY_SIZE = 2008;
constexpr size_t HEADER_VALUE_SIZE = 260;
constexpr size_t SDP_LOG_MAX = 1500;
constexpr int SET_PARAMETER_BODY_MAX = 299;

int notOwn(char* buf)
{
    buf[0] = 0;
    return 0;
}

// "/" unless the URL already ends with one.
const char* slashAfter(const char* url)
{
    size_t len = std::strlen(url);
    return len > 0 && url[len - 1] == '/' ? "" : "/";
}

// Number after key in text, or fallback when key is absent.
long numberAfter(const char* text, const char* key, long fallback)
{
    const char* at = std::strstr(text, key);
    return at ? std::strtol(at + std::strlen(key), nullptr, 10) : fallback;
}

// Track chosen by the last path segment of the URL.
int trackOfUrl(const char* url)
{
    const char* slash = std::strrchr(url, '/');
    std::string_view seg = slash ? slash + 1 : url;
    if (seg == "audio") return 1;
    if (seg == "video") return 2;
    if (seg == "mdata") return 3;
    return 0;
}

}  // namespace

int Session::ProcessDESCRIBE(char* buf)
{
    if (!methodIs(request, "DESCRIBE")) return notOwn(buf);
    clientSoc.recvTimeout = rtspTimeout();

    char userAgent[HEADER_VALUE_SIZE] = "";
    RTSP_GetParameter(buf, "User-Agent: ", userAgent, sizeof userAgent);
    if (std::strncmp(userAgent, "qwebrtc", 7) == 0) {
        viewerType = qr::VIEWER_WEBRTC;
        request.intraMs = 0;  // the WebRTC gateway wants an intra frame at once
    }
    if (neosmart::WaitForEvent(upstreamStarted, 0) != 0) {
        if (!StartQRPLAY("RTSP")) {
            buf[0] = 0;
            return 1;
        }
        QSendPlayerInfo(userAgent);
    }
    QSendAuth();
    // The answer goes out from the upstream thread once the stream is described.
    buf[0] = 0;
    __atomic_store_n(&describePending, true, __ATOMIC_RELEASE);
    QSendStreamRequest(request.source);
    return 1;
}

void Session::SendDESCRIBE()
{
    char url[sizeof request.url];
    size_t urlLen = copyField(url, request.url);
    for (size_t i = 1; i < urlLen; ++i)
        if (url[i] == ' ') url[i] = '+';

    char reply[DESCRIBE_REPLY_SIZE];
    size_t sdpLen = strnlen(sdp, sizeof sdp - 1);
    int len = std::snprintf(
        reply, sizeof reply,
        "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Type: application/sdp\r\n"
        "Content-Base: rtsp://%s%s\r\nCache-Control: no-cache\r\nContent-Length: %zu\r\n\r\n%.*s",
        request.cseq, url, slashAfter(url), sdpLen, int(sdpLen), sdp);
    ++request.cseq;
    __atomic_store_n(&describePending, false, __ATOMIC_RELEASE);
    if (len < 0 || size_t(len) >= sizeof reply) {
        logger.lprintf(LogUnit::LOG_ERR, "DESCRIBE reply too long, not sent.\r\n");
        return;
    }
    SafeSend(&clientSoc, reply, len, false);
    char sdpLog[SDP_LOG_MAX + 1];
    copyField(sdpLog, std::string_view(sdp, sdpLen));
    logger.headerlog(sdpLog, int(std::strlen(sdpLog)), clientSoc.sock, false);
}

int Session::ProcessSETUP(char* buf)
{
    if (!methodIs(request, "SETUP")) return notOwn(buf);
    int index = trackOfUrl(request.url);
    if (index == 0) {
        SendRTSPMsg(buf, "404 Not found");
        return 1;
    }
    Track& track = tracks[index];
    track.sequence = 1;
    track.ssrc = uint32_t(index + 10 * clientSoc.sock);

    char transport[HEADER_VALUE_SIZE] = "";
    RTSP_GetParameter(buf, "Transport: ", transport, sizeof transport);
    track.clientPort = int32_t(numberAfter(transport, "client_port=", track.clientPort));
    if (std::strstr(transport, "/TCP")) {
        track.clientPort = -1;
        long channel = numberAfter(transport, "interleaved=", 0);
        track.channel = channel >= 0 && channel < 255 ? uint8_t(channel) : 0;
    }
    if (track.clientPort > 0 && int(config.forceInterleaved) + request.interleave > 0) {
        SendRTSPMsg(buf, "461 Unsupported Transport");
        return 1;
    }

    int len =
        std::snprintf(buf, REPLY_SIZE,
                      "RTSP/1.0 200 OK\r\nCSeq: %u\r\nCache-Control: no-cache\r\nSession: %u;timeout=%d\r\n",
                      request.cseq, unsigned(clientSoc.sock) * 10, config.rtspExpirySeconds);
    ++request.cseq;
    if (track.clientPort == -1)
        std::snprintf(buf + len, REPLY_SIZE - size_t(len),
                      "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%x\r\n\r\n", track.channel,
                      track.channel + 1, track.ssrc);
    else
        std::snprintf(
            buf + len, REPLY_SIZE - size_t(len),
            "Transport: "
            "RTP/AVP;unicast;destination=%s;source=%s;client_port=%d;server_port=%s;ssrc=%x\r\n\r\n",
            connectionAddr, request.host, track.clientPort, config.udpPort, track.ssrc);
    return 1;
}

int Session::ProcessPLAY(char* buf)
{
    if (!methodIs(request, "PLAY")) return notOwn(buf);
    clientSoc.recvTimeout = 0;  // media flows; the client need not send anything

    SendRTSPMsg(buf, "200 OK");
    size_t len = std::strlen(buf);
    if (len >= 2) buf[len - 2] = 0;  // reopen the header
    len = std::strlen(buf);
    std::snprintf(buf + len, REPLY_SIZE - len,
                  "Session: %u;timeout=%d\r\nRTP-Info: url=rtsp://%s%s;seq=1;rtptime=10000\r\n\r\n",
                  unsigned(clientSoc.sock) * 10, config.rtspExpirySeconds, request.url,
                  slashAfter(request.url));
    // Sent here, so that the header reaches the client before the media.
    SafeSend(&clientSoc, buf, int(std::strlen(buf)), false);
    buf[0] = 0;

    viewer.play(request.server, request.source,
                viewer.rtspTransport(tracks[2].clientPort ?: tracks[1].clientPort));
    QSendCommand(qr::STARTSTREAMING);
    // The metadata stream begins with the current CCUID: an encoder message's GPS data is a
    // name length of 0 followed by the sentence.
    char start[4 + kGpsStartSentence.size() + 1] = {};
    std::memcpy(start + 4, kGpsStartSentence.data(), kGpsStartSentence.size());
    QProcessGPS(start, int(4 + kGpsStartSentence.size()));
    return 1;
}

int Session::ProcessTEARDOWN(char* buf)
{
    QSendCommand(qr::STOPSTREAMING);
    SendRTSPMsg(buf, "200 OK");
    return 1;
}

// The receive loop reads a body that its header announces as "Content-Length:" and leaves
// it behind the header's blank line; a body announced otherwise (e.g. "Content-length:")
// is still in the socket. The body is taken from where it is, so it is read exactly once.
int Session::ProcessSET_PARMETER(char* buf)
{
    if (!methodIs(request, "SET_PARAMETER")) return notOwn(buf);
    clientSoc.recvTimeout = rtspTimeout();

    int announced = RTSP_GetParamInt(buf, "Content-length: ");
    const char* headerEnd = std::strstr(buf, "\n\n");
    const char* inBuffer = headerEnd ? headerEnd + 2 : "";
    bool loopReadIt = inBuffer[0] != 0;

    if (announced > SET_PARAMETER_BODY_MAX) {
        if (!loopReadIt) {
            char sink[512];
            for (int left = announced; left > 0;) {
                int got =
                    saferecv(clientSoc.sock, sink, left < int(sizeof sink) ? left : int(sizeof sink), 0);
                if (got <= 0) break;
                left -= got;
            }
        }
        SendRTSPMsg(buf, "413 Request Entity Too Large");
        return 1;
    }

    char body[SET_PARAMETER_BODY_MAX + 1] = "";
    if (announced > 0) {
        if (loopReadIt) {
            copyField(body, std::string_view(inBuffer, strnlen(inBuffer, size_t(announced))));
        } else {
            int got = saferecv(clientSoc.sock, body, announced, 0);
            body[got > 0 ? got : 0] = 0;
        }
    }

    const char* ptz = std::strstr(body, "ptzparam:");
    if (ptz) {
        // "ptzparam: p1.p2.p3"; a missing number is 0.
        const char* end = body + std::strlen(body);
        const char* p = ptz + 10 <= end ? ptz + 10 : end;
        int values[3] = {};
        for (int i = 0; i < 3 && p; ++i) {
            values[i] = std::atoi(p);
            p = std::strchr(p, '.');
            if (p) ++p;
        }
        QSendPTZ(uint8_t(values[0]), uint8_t(values[1]), uint8_t(values[2]));
    }
    SendRTSPMsg(buf, "200 OK");
    return 1;
}
