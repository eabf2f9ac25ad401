// The session's link to the streaming server: the upstream receive thread, its
// keep-alives (listed with the shared timer), and the dispatch of received QRPLAY
// messages in RTSP mode.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "session/HttpRules.h"
#include "session/KeepAliveTimer.h"
#include "session/LinkPoller.h"
#include "session/Session.h"
#include "session/UpstreamReader.h"
#include "upstream/MultiPort.h"
#include "upstream/QrFrame.h"
#include "upstream/QrMessages.h"
#include "upstream/ServerVers.h"
#include "upstream/qrproto.h"
#include "web/ShareManager.h"

namespace {

constexpr uint32_t LINK_END_ANSWER_MS = 5000;

bool isSignalled(neosmart::neosmart_event_t e)
{
    return neosmart::WaitForEvent(e, 0) == 0;
}

// Resolves host (first IPv4 address) and connects sock to it.
bool connectTo(int sock, const char* host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    } else {
        // getaddrinfo reports failure through its result, not through the socket error, so one is
        // set here for the caller's log line.
        WSASetLastError(WSAEHOSTUNREACH);
        return false;
    }
    // A negative sock is accepted up to this point and counts as a failed connection, which spares
    // RunUpstreamLink a separate way out.
    return sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The link as a link poller sees it: the poller handles its media frames while the player's
// connection can take them without waiting, and gives everything else back.
class PolledLink final : public LinkPoller::Link {
public:
    PolledLink(Session& s, UpstreamReader& r) : Link(r), s_(s) {}

    void inbound() override { __atomic_store_n(&s_.lastInboundTime, timeGetTime(), __ATOMIC_RELAXED); }

    LinkPoller::Verdict frame(char* f, uint32_t bodyLength) override
    {
        using V = LinkPoller::Verdict;
        if (uint8_t(f[4]) != qr::PACKET_DATA || !s_.LinkMayBePolled()) return V::ForOwner;
        // Another thread sending to the player (an RTSP reply) may have to wait: so would we.
        if (!TryEnterCriticalSection(&s_.clientSoc.lock)) return V::ForOwner;
        s_.mediaSendsMayNotWait = true;
        s_.ProcessQRPLAY(f, bodyLength);
        s_.mediaSendsMayNotWait = false;
        const bool held = !s_.clientSoc.pendingTail.empty();
        LeaveCriticalSection(&s_.clientSoc.lock);
        return held ? V::HandledBack : V::Handled;
    }

private:
    Session& s_;
};

}  // namespace

// True for a silence of 30001 to 999999 ms. The upper bound catches a difference that wrapped
// because the listener stored a newer time during the subtraction: 5000 - 5003 gives 4294967293
// and must not end the link.
bool PingSilenceExpired(uint32_t sinceInboundMs)
{
    return sinceInboundMs >= 30001 && sinceInboundMs < 1000000;
}

void QRPLAY_Listener(void* arg)
{
    static_cast<Session*>(arg)->RunUpstreamLink();
}

// Starts the link once and waits until the attempt to connect is over; further calls return true
// at once. True means that the thread ran, not that the server was reached.
bool Session::StartQRPLAY(const char* prefix)
{
    if (isSignalled(upstreamStarted)) return true;
    // A share login's user name is its token, a credential: the log shows only its start.
    const std::string shownUser =
        request.shareTokenUsed ? MaskedToken(request.user) : std::string(request.user);
    uintptr_t id = _beginthread(QRPLAY_Listener, 0, this);
    if (id == 0) {
        logger.lprintf(LogUnit::LOG_ERR, "%s Failed to start QRPLAY Listen thread for %s SSCount=%d\r\n",
                       prefix, shownUser.c_str(), int(ss_connections));
        return false;
    }
    // The new thread raises the counter itself and may not have done so yet, so the log line adds
    // one.
    logger.lprintf(LogUnit::LOG_INFO, "%s Started QRPLAY Listen thread id 0x%04x for %s SSCount=%d\r\n",
                   prefix, unsigned(id & 0xFFFF), shownUser.c_str(), int(ss_connections) + 1);
    neosmart::WaitForEvent(upstreamStarted, neosmart::WAIT_INFINITE);
    return true;
}

void Session::RunUpstreamLink()
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        logger.lprintf(LogUnit::LOG_ERR, "QRPLAY socket failed to create Error %ld.\r\n",
                       long(WSAGetLastError()));
    qssSoc.sock = sock;
    logger.SetThreadName("QMSP");
    long live = InterlockedIncrement(&ss_connections);
    if (live > max_ss_connections) max_ss_connections = live;
    metrics::proxy.linksOpen.add();

    // Ports served by "qvp" find their server through port-range discovery.
    char host[sizeof request.server];
    copyField(host, request.server);
    if (std::strcmp(request.server, "qvp") == 0) {
        if (!multiRef) multiRef = multiPort.FindFromCam(request.source, true);
        if (multiRef)
            copyField(host, multiPort.Snapshot(multiRef).serverAddr);
        else
            logger.lprintf(LogUnit::LOG_ERR, "Unable to substitute index %d %s:%d or %s\r\n", portIndex,
                           portIndex >= 0 ? config.slotServerHosts[portIndex] : "", request.serverPort,
                           request.source);
    }
    bool connected = connectTo(sock, host, request.serverPort);
    if (!connected) {
        logger.lprintf(LogUnit::LOG_ERR, "QRPLAY Socket failed to connect to %s:%d. Error %ld\r\n",
                       request.server, request.serverPort, long(WSAGetLastError()));
        metrics::proxy.linksOpened[size_t(metrics::Link::ConnectFailed)].add();
        Safeclosesocket(&qssSoc);
    } else if (config.noDelay && setSocketNoDelay(sock) != 0) {
        logger.lprintf(LogUnit::LOG_ERR, "Set QRPLAY socket NODELAY failed. %u\r\n",
                       unsigned(WSAGetLastError()));
    }

    neosmart::SetEvent(upstreamStarted);
    neosmart::SetEvent(pingStarted);
    if (!KeepAliveTimer::shared().add(*this)) neosmart::SetEvent(pingEnded);  // nobody else would

    if (connected) {
        using Got = UpstreamReader::Got;
        UpstreamReader reader(qssSoc.sock);
        PolledLink polled(*this, reader);
        bool mayPoll = true;
        // Bounded by the link: every pass reads from it or waits for it to be handed back.
        for (;;) {
            // Once the media flows, a read that finds nothing more hands the link over.
            Got got = reader.next(!(mayPoll && LinkMayBePolled()));
            if (got == Got::WouldBlock) {
                got = LinkPoller::shared().carry(polled, qssSoc.sock);
                if (got == Got::WouldBlock) {
                    mayPoll = false;  // declined: this thread reads on
                    continue;
                }
                SendHeldMedia();
                if (got == Got::NoMessage) continue;  // nothing pending: the poller counted it
            }
            if (got == Got::End) break;
            __atomic_store_n(&lastInboundTime, timeGetTime(), __ATOMIC_RELAXED);
            if (got == Got::Frame) ProcessQRPLAY(reader.frame(), reader.bodyLength());
        }
    }

    if (!connected) {
        // Tells a waiting web client "Server not found.".
        char error[UpstreamReader::kHeadroom + 16] = {};
        char* frame = error + UpstreamReader::kHeadroom;
        uint8_t* f = reinterpret_cast<uint8_t*>(frame);
        qr::putBE32(f, 5);
        f[4] = qr::ERROR;
        qr::putBE32(f + 5, 0xFFFFFFFFu);
        QProcessError(frame, 5);
    }

    // A web answer still being built gets its chance to go out first. A dead link ends the
    // client connection too; the receive thread closes its own socket.
    webReply.linkEnded(LINK_END_ANSWER_MS);
    // An ONVIF connection closes itself once its one answer is out.
    viewer.ending(metrics::End::UpstreamClosed);  // unless the viewer's side ended first
    if (!onvifRequest) SafeShutdown(&clientSoc, SD_BOTH);
    SafeShutdownclosesocket(&qssSoc, SD_BOTH);
    if (holdsOnvifSlot.exchange(false)) OnvifSEM.post();
    InterlockedDecrement(&ss_connections);
    metrics::proxy.linksOpen.sub();
    ThreadEnding(2);
    logger.ClearThreadName();
}

int Session::ProcessQRPLAY(char* buf, uint32_t n)
{
    if (n == 0) return 0;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf);
    uint8_t type = b[4];
    uint8_t sub = n >= 2 ? b[5] : 0;
    if (type != qr::PACKET_DATA) {
        const char* subName = type == qr::PASS_THROUGH_V2 || type == qr::PASS_THROUGH ? PASSTHRU_MSG[sub]
                              : type == qr::ENCODER_MESSAGE                           ? ENCODER_MSG[sub]
                                                                                      : "";
        logger.lprintf(LogUnit::LOG_MSG, "s%5d %5ub <- %s %u %s\r\n", qssSoc.sock, n, QRPLAY_NAMES[type],
                       type, subName ? subName : "");
    }

    if (type == qr::QSS_VERSION) {
        int undecided = 0;  // the server accepted this link's credentials
        if (linkVerdict.compare_exchange_strong(undecided, 1)) metrics::proxy.linksOpened[0].add();
        if (n >= 4 && __atomic_load_n(&qssver, __ATOMIC_ACQUIRE) == 0) {
            std::memcpy(qssverBytes, b + 5, 3);
            int64_t v = int64_t(b[5]) * 65536 + b[6] * 256 + b[7];
            serverVers.putVer(serverKey, v);
            __atomic_store_n(&qssver, v, __ATOMIC_RELEASE);
            logger.lprintf(LogUnit::LOG_INFO, "QSS Version:%d.%d.%d added for %s\r\n", b[5], b[6], b[7],
                           serverKey);
        }
        return 1;
    }
    if (type == qr::ERROR) {
        int expected = 0;
        if (linkVerdict.compare_exchange_strong(expected, -1))
            metrics::proxy.linksOpened[size_t(metrics::linkError(n >= 5 ? b[8] : -1))].add();
        buf[4 + n] = 0;
        logger.lprintf(LogUnit::LOG_ERR, "QSS Error %d: %s\r\n", n >= 5 ? b[8] : 0, n >= 9 ? buf + 13 : "");
    }

    if (protocolMode == 4) return WSProcessQRPLAY(buf, n);
    if (protocolMode == 1) return HTMLProcessQRPLAY(buf, n);

    switch (type) {
    case qr::ERROR:
        QProcessError(buf, n);
        break;
    case qr::SI_INIT:
        QProcessStreamInit(buf, n);
        break;
    case qr::PLAYER_REPORT:
        QProcessPlayerReport();
        break;
    case qr::PACKET_DATA:
        QProcessData(buf, n, false);
        break;
    case qr::WAITING_FOR_SOURCE:
        QProcessWaitingForSource();
        break;
    case qr::AVAILABLE_STREAMS:
        QPRocessAvailableStreams(buf, n);
        break;
    case qr::STREAM_INFO:
        QProcessStreamInfo(buf, n);
        break;
    case qr::ENCODER_MESSAGE:
        if (sub == qr::ENC_GPS_DATA && n >= 9)
            QProcessGPS(buf + 9, int(n - 9));
        else
            logger.lprintf(LogUnit::LOG_INFO, "Encoder Message ignored\r\n");
        break;
    case qr::PASS_THROUGH_V2:
        if (sub == qr::PT_CCUID)
            QProcessCCUID(buf, n);
        else
            logger.lprintf(LogUnit::LOG_INFO, "Passthrough Message ignored\r\n");
        break;
    default:
        logger.lprintf(LogUnit::LOG_INFO, "Message ignored\r\n");
        break;
    }
    return 1;
}

// The value stands behind a block of variable length: with a block of 3 bytes it is at 7 + 4 + 3 =
// 14. A message that ends too early leaves ccuid as it was.
void Session::QProcessCCUID(const char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    uint32_t blockLen;
    uint8_t value;
    if (r.seek(7) && r.be32(blockLen) && r.skip(blockLen) && r.u8(value)) {
        ccuid = value;
        logger.lprintf(LogUnit::LOG_INFO, "CCUID set to %d\r\n", ccuid);
    }
}

// Applies only to share logins; a player with credentials of its own is never dropped here.
void Session::QProcessPlayerReport()
{
    // Reports come regularly: a withdrawn share ends the players that use it. The
    // connection is shut down, which ends the client thread's pending read.
    if (!request.shareTokenUsed || ShareStillValid()) return;
    logger.lprintf(LogUnit::LOG_INFO, "RTSP Share token %s missing. Dropping socket\r\n",
                   MaskedToken(request.user).c_str());
    SafeShutdown(&clientSoc, SD_BOTH);
}

// Turns a server error into the answer the client can use: a login page or SOAP fault in HTTP
// mode, otherwise a short status reply. A code without a status sends nothing.
void Session::QProcessError(char* buf, uint32_t n)
{
    qr::FrameReader r(buf, size_t(n) + 4);
    int32_t code;
    if (!r.seek(5) || !r.be32(code)) return;
    std::string_view text;
    uint32_t textLen;
    if (code == -1)
        text = "Server not found.";
    else if (n >= 10 && code >= 0 && r.be32(textLen) && textLen > 0)
        text = std::string_view(buf + 13, size_t(n) + 4 - 13);  // up to the end of the body
    // Cuts the text at its first zero, searching no further than the body.
    if (!text.empty()) text = text.substr(0, strnlen(text.data(), text.size()));

    // In HTTP mode an error answers the one waiting request, and nothing else.
    std::optional<CriticalSectionGuard> web;
    if (protocolMode == 1) {
        // The guard lives in the optional until the function returns, so in HTTP mode the check
        // for a waiting request, the answer and the mark that it was sent form one step for other
        // threads.
        web.emplace(webReply.lock);
        if (!webReply.awaiting()) return;
        if (IsLoginPage(request.path)) {
            // The server's codes 0 to 4 become 10 to 14 on the page; -1 stays (and a code
            // near the top of the range is shown as sent rather than overflowing).
            request.errorCode = code >= 0 && code <= INT32_MAX - 10 ? code + 10 : code;
            copyField(request.errorText, text);
            // session.html shows the error itself; the other login pages are replaced by
            // auth.html.
            if (strcasecmp(request.path, "session.html") != 0) copyField(request.path, "auth.html");
            webReply.page("200 OK");
            return;
        }
        if (onvifRequest) {
            // SOAP clients get a fault: refused credentials, else an unknown profile.
            request.errorCode = code;
            copyField(request.errorText, text);
            copyField(request.path, code == 2 ? "BadRequestNotAuth.xml" : "BadRequestNoProfile.xml");
            webReply.page("400 Bad Request");
            return;
        }
    }
    const char* status = code == 2                             ? "401 Unauthorized"
                         : code == 1 || code == 3 || code == 4 ? "503 Service Unavailable"
                         : code == 0                           ? "404 Source not found"
                                                               : nullptr;
    if (status == nullptr || streamingResponse) return;  // never inside a streamed response
    char reply[512];
    SendRTSPMsg(reply, status);
    SafeSend(&clientSoc, reply, int(strlen(reply)), false);
    if (protocolMode == 1) {
        // The HTTP form of the reply announces "Connection: close", so the request is marked to
        // end the connection.
        CloseAfterReply(request);
        webReply.sent();
    }
}

void Session::QProcessWaitingForSource()
{
    uint32_t waiting = timeGetTime() - lastDataTime;
    if (waiting > uint32_t(config.offlineExpirySeconds) * 1000 && !streamingResponse) {
        char reply[512];
        SendRTSPMsg(reply, "404 Not found");
        SafeSend(&clientSoc, reply, int(strlen(reply)), false);
    }
    if (waiting > uint32_t(config.rtspExpirySeconds) * 1000) {
        logger.lprintf(LogUnit::LOG_ERR,
                       "WaitingForSource/404 Not found for %ds, killing RTSP connection\r\n",
                       int(waiting / 1000));
        viewer.ending(metrics::End::Timeout);
        SafeShutdown(&clientSoc, SD_BOTH);
    }
}

// Looks for the requested camera in the server's list and asks for it. The tracks are cleared
// first, so that nothing of an earlier stream remains when the new STREAM_INFO arrives.
void Session::QPRocessAvailableStreams(char* buf, uint32_t n)
{
    for (int t = 0; t <= 2; ++t) ResetTrack(t);
    qr::FrameReader r(buf, size_t(n) + 4);
    uint8_t count = 0;
    r.seek(5);
    // A message too short for a count leaves it at 0, which ends in the 404 below.
    r.u8(count);
    if (count == 255) count = 254;
    int requested = 0;
    for (int i = 0; i < count; ++i) {
        std::string_view title, name;
        if (!r.str(title) || !r.str(name)) break;
        char cut[50];
        // The view into the frame has no terminating zero, which strcasecmp needs, so the name is
        // compared and requested from this copy.
        copyField(cut, name);
        // The request is sent only for a name that matches without regard to case, and counts only
        // if sending it succeeded.
        if (strcasecmp(cut, request.source) == 0 && QSendStreamRequest(cut)) ++requested;
    }
    if (requested == 0 && !streamingResponse) {
        char reply[512];
        SendRTSPMsg(reply, "404 Not found");
        SafeSend(&clientSoc, reply, int(strlen(reply)), false);
    }
}
