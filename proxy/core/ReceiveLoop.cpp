#include "core/ReceiveLoop.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/ConnectionAdmission.h"
#include "core/LogUnit.h"
#include "core/NextRequestWait.h"
#include "core/mySoc.h"
#include "parse/HeaderLines.h"
#include "parse/Redact.h"
#include "session/Session.h"
#include "session/WebAnswerAtOnce.h"
#include "upstream/MultiPort.h"

namespace {

constexpr int REQUEST_ROOM = 20006;    // request text room of the fixed buffer
constexpr int LEADING_ZEROS = 4;       // zero bytes in front of every request
constexpr int FIXED_LIMIT = 19992;     // header + body that still fit the fixed buffer
constexpr int HEADER_MAX = 2000;       // header bytes read before giving up on a blank line
constexpr int HEADER_PEEK = 2048;      // bytes looked at per read of the header
constexpr int IGNORED_LENGTH = 32767;  // a length some clients send for an endless body
constexpr int BODY_MAX = 9999999;
constexpr int ONVIF_BODY_MAX = 65536;        // SOAP requests are small; larger ones are not read
constexpr uint32_t COMMAND_CLOSE_MS = 2000;  // a slow server's time to read a last command
constexpr int AFTER_FIRST_ANSWER_MS = 1;     // how long a first answer's thread looks for what follows
constexpr char SUSPENDED[] = "\r\n---LOGGING SUSPENDED---\r\n> ";
constexpr char RESUMED[] = "\r\n---LOGGING RESUMED---\r\n";

// Outcome of the reads of one request.
struct ReadStatus {
    // readBody also sets 0 itself when it refuses a request, so that the connection ends.
    int result = 1;  // result of the last read: > 0 fine, 0 closed, < 0 failed
    int error = 0;   // WSAGetLastError() when result < 0
    bool failed() const { return result <= 0; }
};

int recvOne(int sock, char* buf, int len, ReadStatus& st)
{
    const int r = ::recv(sock, buf, len, 0);
    st.result = r;
    // Fetched straight after recv, before another call can replace the code.
    st.error = r < 0 ? WSAGetLastError() : 0;
    return st.result;
}

// Reads and throws away an interleaved frame after its '$': channel, 16-bit length, payload.
bool discardInterleavedFrame(int sock, ReadStatus& st)
{
    unsigned char head[3];
    // TCP may deliver fewer bytes than asked for, so both loops advance by what the last read
    // returned.
    for (int got = 0; got < 3; got += st.result)
        if (recvOne(sock, reinterpret_cast<char*>(head) + got, 3 - got, st) <= 0) return false;
    // High byte first: 0x05 0xB4 gives 5 * 256 + 180 = 1460 payload bytes. A length of 0 skips the
    // loop below.
    int left = (head[1] << 8) | head[2];
    char sink[4096];
    for (; left > 0; left -= st.result)
        if (recvOne(sock, sink, std::min(left, static_cast<int>(sizeof sink)), st) <= 0) return false;
    return true;
}

// "POST" with a path under /onvif on its request line.
bool isOnvifPost(std::string_view text)
{
    // Only the first line counts, so "/onvif" in a later header line does not match.
    const std::string_view line = text.substr(0, text.find('\n'));
    return line.starts_with("POST ") && line.find("/onvif") != std::string_view::npos;
}

// What the connection's first answered request showed it to be.
metrics::Conn connectionKind(const Session& s)
{
    if (s.onvifRequest) return metrics::Conn::Onvif;
    return s.protocolMode == 0 ? metrics::Conn::Rtsp : metrics::Conn::Web;
}

class ReceiveLoop final : public IdleConnection {
public:
    explicit ReceiveLoop(int sock) : sock_(sock), fixed_(new char[LEADING_ZEROS + REQUEST_ROOM]()) {}
    void setUp();

    SOCKET socket() const override { return sock_; }
    int idleSeconds() const override { return s_->clientSoc.recvTimeout; }
    bool answersAtOnce(std::string_view arrived, size_t room) const override
    {
        return WebAnswerAtOnce(arrived, room);
    }
    bool answerOne() override { return step(); }
    bool serve(bool mayWait) override;
    void end(bool timedOut) override;

private:
    // One request read and answered; false when the connection is to end (not yet closed).
    bool step();
    // Between requests, nothing of the next one has arrived and it may be waited for elsewhere.
    bool idleHere() const;
    void reportTimeout();
    // One request into cur_ (count_ bytes, NUL-terminated); false when the connection ends.
    bool readRequest(ReadStatus& st);
    bool readHeader(ReadStatus& st);
    bool readBody(ReadStatus& st);
    // What a failed read means: true to go on with the next request.
    bool readFailureContinues(const ReadStatus& st);
    // Console login and the log toggle; false when the connection ends.
    bool consoleStep();
    bool login();
    bool handleRequest();
    void sendQuiet(const char* text, int len) { SafeSend(&s_->clientSoc, text, len, true); }
    void close();
    int capacity() const { return cur_ == request() ? REQUEST_ROOM : largeRoom_; }
    char* request() const { return fixed_.get() + LEADING_ZEROS; }

    int sock_;
    std::unique_ptr<Session> s_;
    std::unique_ptr<char[]> fixed_;
    std::unique_ptr<char[]> large_;
    int largeRoom_ = 0;
    char* cur_ = nullptr;
    int count_ = 0;
    uint64_t answered_ = 0;  // requests read and answered; none yet: the first is to come
    bool console_ = false;
    int appliedTimeout_ = -1;
    AdmittedPeer admission_;  // released when the connection closes, on whichever thread
};

void ReceiveLoop::setUp()
{
    admission_ = AdmittedPeer::takeFromThisThread();
    s_ = std::make_unique<Session>();
    s_->clientSoc.sock = sock_;
    s_->clientSoc.recvTimeout = config.socketExpirySeconds * 3 / 2;
    const long n = InterlockedIncrement(&connections);
    if (n > max_connections) max_connections = n;

    sockaddr_in peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    ::getpeername(sock_, reinterpret_cast<sockaddr*>(&peer), &plen);
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &llen);
    char peerAddr[INET_ADDRSTRLEN] = {}, localAddr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, peerAddr, sizeof peerAddr);
    ::inet_ntop(AF_INET, &local.sin_addr, localAddr, sizeof localAddr);
    s_->SetConnectionAddr(peerAddr);
    s_->viewer.converter = std::string_view(localAddr).starts_with("127.5.0.");
    char localText[40];
    std::snprintf(localText, sizeof localText, "%s,%d", localAddr, ntohs(local.sin_port));
    logger.lprintf(LogUnit::LOG_INFO,
                   "New-Connection s%5d WebCount=%d. from %s:%d (%s) Receive Thread started...\r\n", sock_,
                   static_cast<int>(n), peerAddr, ntohs(peer.sin_port), localText);

    char localPort[8];
    std::snprintf(localPort, sizeof localPort, "%d", ntohs(local.sin_port));
    s_->portIndex = -1;
    if (std::strcmp(localPort, config.rtspPort) == 0) {
        s_->portIndex = 0;  // the main port uses the server of web slot 0
    } else {
        for (int i = 0; i < MAX_PORT_SLOTS && config.webPorts[i][0]; ++i)
            if (std::strcmp(localPort, config.webPorts[i]) == 0) {
                s_->portIndex = i;
                break;
            }
    }
    s_->multiRef = nullptr;
    if (s_->portIndex >= 0 && std::strcmp(config.slotServerHosts[s_->portIndex], "qvp") == 0)
        s_->multiRef = multiPort.FindFromPort(localText, true);

    if (setSocketKeepAlive(sock_) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "Set socket keep alive failed. %u\r\n",
                       static_cast<unsigned>(WSAGetLastError()));
    // Media is sent under the socket's lock: a player that stops reading must not hold that
    // lock, and with it the whole session, for ever.
    if (config.socketExpirySeconds > 0 && setSocketSendTimeout(sock_, config.socketExpirySeconds) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "Set socket send timeout failed. %u\r\n",
                       static_cast<unsigned>(WSAGetLastError()));
    if (config.noDelay && setSocketNoDelay(sock_) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "Set RTSP socket NODELAY failed. %u\r\n",
                       static_cast<unsigned>(WSAGetLastError()));
}

bool ReceiveLoop::readHeader(ReadStatus& st)
{
    // The header is taken byte by byte as before, but the bytes are looked at in blocks
    // (peeked) and only those the header takes are then read: what follows it (a body, the
    // next request, tunnelled data) stays in the socket for whoever reads next.
    count_ = 0;
    char block[HEADER_PEEK];
    for (;;) {
        const int got = ::recv(sock_, block, sizeof block, MSG_PEEK);
        st.result = got;
        st.error = got < 0 ? WSAGetLastError() : 0;
        if (got <= 0) break;
        int taken = 0;
        bool done = false, frame = false;
        while (taken < got && !done) {
            const char c = block[taken];
            if (count_ == 0 && c == '$') {
                frame = true;
                break;
            }
            ++taken;
            if (c == '\r') continue;
            cur_[count_++] = c;
            done = (count_ >= 2 && cur_[count_ - 2] == '\n' && c == '\n') || (console_ && c == '\n') ||
                   count_ >= HEADER_MAX;
        }
        if (frame) ++taken;  // the '$' itself
        if (taken > 0 && ::recv(sock_, block, taken, MSG_WAITALL) != taken) {
            st.result = -1;
            st.error = WSAGetLastError();
            break;
        }
        if (frame && !discardInterleavedFrame(sock_, st)) break;
        if (done) break;
    }
    cur_[count_] = 0;
    return !st.failed();
}

bool ReceiveLoop::readBody(ReadStatus& st)
{
    // cur_ holds only the header at this point, so body text cannot match. The search is
    // case-sensitive.
    const char* cl = std::strstr(cur_, "Content-Length:");
    if (!cl) return true;
    const int length = parseLeadingInt(cl + std::strlen("Content-Length:"));
    // Negative lengths are ignored as well: there is nothing to read for them.
    if (length <= 0 || length == IGNORED_LENGTH || length > BODY_MAX) return true;
    if (length > ONVIF_BODY_MAX && isOnvifPost(cur_)) {
        static const char tooLarge[] = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n"
                                       "Content-Length: 0\r\n\r\n";
        sendQuiet(tooLarge, static_cast<int>(sizeof tooLarge - 1));
        // Result 0 makes readFailureContinues end the connection. If it went on, the unread body
        // would be taken for the next request.
        st.result = 0;
        st.error = 0;
        return false;
    }
    // With a 300-byte header a body of 19692 still fits. One byte more makes 19993, and a block of
    // 20003 bytes is allocated, 19999 of them from cur_ on.
    if (count_ + length > FIXED_LIMIT) {
        const int size = count_ + length + 10;
        large_.reset(new (std::nothrow) char[size]);
        if (!large_) {
            logger.lprintf(LogUnit::LOG_ERR, "s%5d Allocation error, could not get %d bytes.\r\n", sock_,
                           size);
            st.result = 0;
            st.error = 0;
            return false;
        }
        // The new block is not zeroed, so the four zero bytes are copied along with the header.
        // The NUL is not copied; both ways out of the read loop below write a new one.
        std::memcpy(large_.get(), fixed_.get(), static_cast<size_t>(LEADING_ZEROS + count_));
        largeRoom_ = size - LEADING_ZEROS;
        cur_ = large_.get() + LEADING_ZEROS;
    }
    for (int got = 0; got < length;) {
        if (recvOne(sock_, cur_ + count_, length - got, st) <= 0) {
            cur_[count_] = 0;
            return false;
        }
        got += st.result;
        count_ += st.result;
    }
    // Copies three bytes, the NUL included, but count_ grows only by the two newlines.
    std::memcpy(cur_ + count_, "\n\n", 3);
    count_ += 2;
    return true;
}

bool ReceiveLoop::readRequest(ReadStatus& st)
{
    // Frees the large buffer of the previous request; cur_ must move back to the fixed one before
    // anything is read.
    large_.reset();
    cur_ = request();
    return readHeader(st) && readBody(st);
}

bool ReceiveLoop::readFailureContinues(const ReadStatus& st)
{
    if (st.result == 0) return false;  // closed by the peer
    // A receive time-out (EAGAIN and EWOULDBLOCK are one code on some systems, so not a switch case).
    if (st.error == WSAEWOULDBLOCK || st.error == WSAEAGAIN || st.error == WSAETIMEDOUT) {
        if (s_->clientSoc.recvTimeout == 0) return true;
        reportTimeout();
        return false;
    }
    switch (st.error) {
    case WSAECONNABORTED:
        logger.lprintf(LogUnit::LOG_INFO, "s%5d terminated from here.\r\n", sock_);
        return false;
    case WSAECONNRESET:
        logger.lprintf(LogUnit::LOG_INFO, "s%5d closed by remote.\r\n", sock_);
        return false;
    case WSAEFAULT:
        logger.lprintf(LogUnit::LOG_INFO, "s%5d handled bad escape sequence\r\n", sock_);
        return true;
    default:
        logger.lprintf(LogUnit::LOG_INFO, "s%5d recv failed: code %d\r\n", sock_, st.error);
        return false;
    }
}

bool ReceiveLoop::login()
{
    s_->protocolMode = 1;
    s_->SendRTSPMsg(cur_, "400 Bad request");
    sendQuiet(cur_, static_cast<int>(std::strlen(cur_)));

    // The password and the line end after it, read byte by byte.
    const std::string_view password(config.telnetPassword);
    const int want = static_cast<int>(password.size()) + 1;
    std::memset(cur_, 0, static_cast<size_t>(want) + 1);
    int got = 0;
    ReadStatus st;
    while (got < want && recvOne(sock_, cur_ + got, 1, st) > 0) ++got;
    const bool ok = !password.empty() && got == want &&
                    constantTimeEquals(std::string_view(cur_, password.size()), password);
    std::memset(cur_, 0, static_cast<size_t>(want) + 1);
    if (!ok) {
        logger.lprintf(LogUnit::LOG_ERR, "Telnet password failure\r\n");
        return false;
    }
    TCPLogSocket = 0;
    sendQuiet(SUSPENDED, static_cast<int>(sizeof SUSPENDED - 1));
    logger.SetThreadName("TNET");
    s_->connKind.set(metrics::Conn::Console);
    console_ = true;
    return true;
}

bool ReceiveLoop::consoleStep()
{
    if (answered_ == 0) return login();
    // Enter toggles the log stream between this console and none.
    if (TCPLogSocket != 0) {
        TCPLogSocket = 0;
        sendQuiet(SUSPENDED, static_cast<int>(sizeof SUSPENDED - 1));
    } else {
        sendQuiet(RESUMED, static_cast<int>(sizeof RESUMED - 1));
        TCPLogSocket = sock_;
    }
    return true;
}

bool ReceiveLoop::handleRequest()
{
    LogRTSP(s_.get(), cur_, count_);
    const int taken = s_->ProcessRTSP(cur_, count_);
    if (taken && s_->connKind.get() == metrics::Conn::New) s_->connKind.set(connectionKind(*s_));
    if (!taken && console_ && !logger.ProcessCommand(cur_, static_cast<size_t>(capacity()))) return false;
    const size_t len = strnlen(cur_, static_cast<size_t>(capacity()));
    if (len == 0) return true;
    int err = 0;
    if (SafeSend(&s_->clientSoc, cur_, static_cast<int>(len), false, &err) < 0) {
        s_->viewer.ending(metrics::End::SendFailure);
        if (err != ECONNRESET) logger.lprintf(LogUnit::LOG_ERR, "s%5d send failed: %d\r\n", sock_, err);
        return false;
    }
    return true;
}

void ReceiveLoop::reportTimeout()
{
    s_->viewer.ending(metrics::End::Timeout);
    logger.lprintf(LogUnit::LOG_INFO, "s%5d Socket timeout %ds\r\n", sock_, s_->clientSoc.recvTimeout);
}

bool ReceiveLoop::step()
{
    if (s_->clientSoc.recvTimeout != appliedTimeout_) {
        if (setSocketRecvTimeout(sock_, s_->clientSoc.recvTimeout) != 0)
            logger.lprintf(LogUnit::LOG_ERR, "Unable to set socket timeout to %ds. Error %d\r\n",
                           s_->clientSoc.recvTimeout, WSAGetLastError());
        appliedTimeout_ = s_->clientSoc.recvTimeout;
    }
    ReadStatus st;
    if (!readRequest(st)) return readFailureContinues(st);
    const bool emptyLine = count_ <= 2 && cur_[0] == '\n';
    if (emptyLine && (answered_ == 0 || console_)) {
        if (!consoleStep()) return false;
    } else if (!handleRequest()) {
        return false;
    }
    ++answered_;
    large_.reset();  // a large request's room is not kept while the connection idles
    cur_ = request();
    return s_->request.method[0] != 'T';
}

bool ReceiveLoop::idleHere() const
{
    // After the first answer what comes next usually follows at once: a client that asked
    // for one thing closes, a page's next request comes. Either is best met here.
    return answered_ > 0 && !console_ && s_->IdleBetweenRequests() &&
           NothingArrived(sock_, answered_ == 1 ? AFTER_FIRST_ANSWER_MS : 0);
}

bool ReceiveLoop::serve(bool mayWait)
{
    for (;;) {
        if (mayWait && idleHere()) return true;
        if (!step()) {
            close();
            return false;
        }
    }
}

void ReceiveLoop::end(bool timedOut)
{
    if (timedOut) reportTimeout();
    close();
}

void ReceiveLoop::close()
{
    logger.lprintf(LogUnit::LOG_INFO, "s%5d Connection closing...\r\n", sock_);
    logger.ReleaseTCPLogSocket(sock_);            // before the descriptor is closed and can be reused
    s_->viewer.ending(metrics::End::ViewerLeft);  // unless a reason was given before
    static const char emptyFrame[4] = {0, 0, 0, 0};
    SafeSend(&s_->qssSoc, emptyFrame, 4, true);
    SafeShutdown(&s_->clientSoc, SD_BOTH);
    if (!s_->commandSent) SafeShutdown(&s_->qssSoc, SD_BOTH);
    Safeclosesocket(&s_->clientSoc);
    if (s_->commandSent) s_->FinishCommands(COMMAND_CLOSE_MS);
    SafeShutdown(&s_->qssSoc, SD_BOTH);  // the upstream thread reads it and closes it as it ends
    s_->ThreadEnding(1);
    const long n = InterlockedDecrement(&connections);
    logger.lprintf(LogUnit::LOG_INFO, "...Receive thread ended. WebCount=%d\r\n", static_cast<int>(n));
    logger.ClearThreadName();
    large_.reset();
    s_.reset();
    admission_.release();
}

}  // namespace

// Full-message logging takes precedence over first-line logging, so a request is logged once even
// when both classes are on. Both forms pass through RedactCredentials.
void LogRTSP(Session* session, const char* text, int len)
{
    if (!session || !text) return;
    const int sock = session->clientSoc.sock;
    if (logger.classMask & LogUnit::LOG_FMSG) {
        logger.lprintf(LogUnit::LOG_FMSG, "s%5d %5db <- \r\n%s", sock, len, RedactCredentials(text).c_str());
    } else if (logger.classMask & LogUnit::LOG_MSG) {
        const std::string_view t(text);
        const std::string first = RedactCredentials(t.substr(0, t.find('\n')));
        logger.lprintf(LogUnit::LOG_MSG, "s%5d %5db <- %s\r\n", sock, len, first.c_str());
    }
}

void RTSPHTTP_Listener(int sock)
{
    auto loop = std::make_unique<ReceiveLoop>(sock);
    loop->setUp();
    ServeUntilIdle(std::move(loop));
}

void RTSP_Listener(void* sockAsPtr)
{
    logger.SetThreadName("RTSP");
    // The pointer carries the socket number itself, so there is nothing to free.
    RTSPHTTP_Listener(static_cast<int>(reinterpret_cast<intptr_t>(sockAsPtr)));
}

void HTTP_Listener(void* sockAsPtr)
{
    logger.SetThreadName("HTTP");
    RTSPHTTP_Listener(static_cast<int>(reinterpret_cast<intptr_t>(sockAsPtr)));
}
