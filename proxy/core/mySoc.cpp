#include "core/mySoc.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "core/LogUnit.h"
#include "parse/Redact.h"
#include "upstream/qrproto.h"

#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0  // Windows: the sends and reads that must not wait are never made there
#endif

namespace {

// Longest upstream frame dumped in full; the dump takes three characters per byte and
// a log line holds 8000.
constexpr int HEX_DUMP_MAX = 2048;
constexpr int FULL_TEXT_MAX = 2000;
constexpr uint8_t KEEPALIVE_TYPE = 5;
constexpr uint8_t AUTHENTICATE_TYPE = 11;

// For 2048 bytes the hex takes 6144 characters, the group spaces 256 and the line ends 256, which
// still fits in one log line. Longer data is cut there and marked with dots.
std::string hexDump(const unsigned char* data, int len)
{
    const int n = len < HEX_DUMP_MAX ? len : HEX_DUMP_MAX;
    std::string out;
    out.reserve(static_cast<size_t>(n) * 3 + static_cast<size_t>(n) / 8 + 32);
    char hex[4];
    for (int i = 0; i < n; ++i) {
        if (i % 8 == 0) out += ' ';
        std::snprintf(hex, sizeof hex, "%02x ", data[i]);
        out += hex;
        if (i % 16 == 15) out += "\r\n";
    }
    if (n < len) out += "...";
    out += "\r\n";
    return out;
}

// The index may be anything up to 255, so a table passed here needs 256 entries. A null entry
// prints as a question mark.
const char* nameOr(const char* const* table, uint8_t i)
{
    return table[i] ? table[i] : "?";
}

void logUpstreamFrame(int sock, const unsigned char* d, int len)
{
    // The type is the fifth byte; a frame too short to have one is logged as type 0.
    const uint8_t type = len > 4 ? d[4] : 0;
    if (logger.classMask & LogUnit::LOG_MSG) {
        // Keepalives are left out of the summary log only; the hex dump below still shows them.
        if (type == KEEPALIVE_TYPE) return;
        std::string detail;
        if (len > 5) {
            if (type == 254 || type == 255)
                detail = nameOr(PASSTHRU_MSG, d[5]);
            else if (type == 50)
                detail = nameOr(ENCODER_MSG, d[5]);
            else if (type == 3)
                detail = std::to_string(static_cast<int8_t>(d[5]));
        }
        logger.lprintf(LogUnit::LOG_MSG, "s%5d %5db -> %s %u %s\r\n", sock, len, nameOr(QRPLAY_NAMES, type),
                       static_cast<unsigned>(type), detail.c_str());
    } else if (logger.classMask & LogUnit::LOG_FMSG) {
        // The body of an authentication frame is the viewer's credentials: show its header only.
        const int shown = type == AUTHENTICATE_TYPE ? std::min(len, 5) : len;
        logger.lprintf(LogUnit::LOG_FMSG, "s%5d %5db -> %s %u\n%s", sock, len, nameOr(QRPLAY_NAMES, type),
                       static_cast<unsigned>(type), hexDump(d, shown).c_str());
    }
}

void logText(int sock, const char* data, int len)
{
    const std::string_view text(data, static_cast<size_t>(len));
    if (logger.classMask & LogUnit::LOG_MSG) {
        // The summary log shows just the first line, line end included. Text without a newline
        // logs nothing here.
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return;
        logger.lprintf(LogUnit::LOG_MSG, "s%5d %5db -> %.*s", sock, len, static_cast<int>(nl + 1), data);
    } else if (logger.classMask & LogUnit::LOG_FMSG) {
        if (len <= FULL_TEXT_MAX)
            logger.lprintf(LogUnit::LOG_FMSG, "s%5d %5db ->\n%.*s", sock, len,
                           static_cast<int>(strnlen(data, static_cast<size_t>(len))), data);
        else
            logger.lprintf(LogUnit::LOG_FMSG, "s%5d %5db ->\n%s", sock, len, "too long to print\r\n");
    }
}

// An expired socket time-out is reported as "would block" on POSIX systems and as WSAETIMEDOUT by
// Winsock, so both count.
bool isTimeout(int err)
{
    return err == WSAEAGAIN || err == WSAEWOULDBLOCK || err == WSAETIMEDOUT;
}

}  // namespace

// The first byte picks the format: zero means a binary upstream frame, anything but '$' is text.
// Text is printed as given, so masking has to happen before the call, as SafeSend does.
void LogOutgoing(int sock, const char* data, int len)
{
    if (!data || len <= 0) return;
    if (data[0] == '$') return;  // interleaved RTP/RTCP
    if (data[0] == 0) {
        logUpstreamFrame(sock, reinterpret_cast<const unsigned char*>(data), len);
        return;
    }
    logText(sock, data, len);
}

// Text (not an interleaved or upstream frame) as the logs may show it.
class LoggableText {
public:
    // Without masking the object only borrows the caller's buffer, which must outlive it. The
    // first byte is read only when len is positive.
    LoggableText(const char* data, int len) : data_(data), len_(len)
    {
        const bool text = len > 0 && data[0] != '$' && data[0] != 0;
        const int logging = LogUnit::LOG_MSG | LogUnit::LOG_FMSG | LogUnit::LOG_HTTP;
        const std::string_view view(data, static_cast<size_t>(len > 0 ? len : 0));
        // The masked copy is made only when one of these logs is on and the text may hold
        // something secret, so other sends cost no allocation.
        if (text && (logger.classMask & logging) &&
            (MayCarryCredentials(view) || view.find("html?") != std::string_view::npos)) {
            copy_ = RedactCredentials(view);
            // From here data_ points into this object's own string, and len_ may differ from the
            // number of bytes sent.
            data_ = copy_.data();
            len_ = static_cast<int>(copy_.size());
        }
    }
    char* data() { return const_cast<char*>(data_); }  // the loggers do not write into it
    int len() const { return len_; }

private:
    const char* data_;
    int len_;
    std::string copy_;
};

void LogReceivedRaw(const char* data, int len, int sock)
{
    LoggableText t(data, len);
    logger.httplog(t.data(), t.len());
    logger.headerlog(t.data(), t.len(), sock, true);
}

namespace {

// The buffers in order under the lock the caller holds, as few send calls as the socket
// allows, all of them together bounded by the socket's send time-out. Bytes sent; err is
// set when fewer than all went.
size_t sendvLocked(int sock, const iovec* iov, int count, int& err)
{
    constexpr int kMaxCalls = 64;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    std::vector<iovec> rest;  // a copy to cut into, made after a partial send only
    const iovec* base = iov;
    size_t first = 0;  // first buffer not yet sent whole
    size_t sent = 0;
    err = 0;
    const auto start = std::chrono::steady_clock::now();
    constexpr int kUnread = -2;
    int timeoutMs = kUnread;  // the socket's send time-out, read after a first partial send
    bool shortened = false;
    for (int call = 0; sent < total && call < kMaxCalls; ++call) {
        msghdr m{};
        m.msg_iov = const_cast<iovec*>(base + first);
        m.msg_iovlen = std::min<size_t>(size_t(count) - first, IOV_MAX);
        const ssize_t r = ::sendmsg(sock, &m, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            err = r < 0 ? errno : 0;
            break;
        }
        sent += size_t(r);
        if (sent == total) break;
        // The time-out bounds the whole send, not each call: a player that stops reading
        // can take a few bytes now and then, and each partial call would wait it out anew.
        if (timeoutMs == kUnread) timeoutMs = socketSendTimeoutMs(sock);
        if (timeoutMs > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const int left = timeoutMs - int(spent.count());
            if (left <= 0) {
                err = WSAEAGAIN;
                break;
            }
            shortened = setSocketSendTimeoutMs(sock, left) == 0;
        }
        if (rest.empty()) {
            rest.assign(iov, iov + count);
            base = rest.data();
        }
        size_t skip = size_t(r);
        while (skip >= rest[first].iov_len) skip -= rest[first++].iov_len;
        rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + skip;
        rest[first].iov_len -= skip;
    }
    if (shortened) setSocketSendTimeoutMs(sock, timeoutMs);
    return sent;
}

// Under the lock: the socket's pending tail ahead of the buffers, as one send. Bytes of the
// buffers sent; err set when fewer than all went.
size_t sendvAfterTailLocked(mySoc* s, const iovec* iov, int count, int& err)
{
    if (s->pendingTail.empty()) return sendvLocked(s->sock, iov, count, err);
    std::vector<iovec> all;
    all.reserve(size_t(count) + 1);
    all.push_back({s->pendingTail.data(), s->pendingTail.size()});
    all.insert(all.end(), iov, iov + count);
    const size_t tail = s->pendingTail.size();
    const size_t sent = sendvLocked(s->sock, all.data(), int(all.size()), err);
    const size_t ofTail = std::min(sent, tail);
    if (ofTail == tail)
        std::vector<char>().swap(s->pendingTail);  // its room goes too: a tail is rare, an intra frame big
    else
        s->pendingTail.erase(s->pendingTail.begin(), s->pendingTail.begin() + ptrdiff_t(ofTail));
    return sent - ofTail;
}

void logMedia(mySoc* s, const iovec* iov, int count)
{
    if (s->tag == 'R' && (logger.classMask & LogUnit::LOG_HTTP)) {
        for (int i = 0; i < count; ++i)
            logger.httplog(static_cast<const char*>(iov[i].iov_base), int(iov[i].iov_len));
    }
}

}  // namespace

int SafeSend(mySoc* s, const char* data, int len, bool quiet, int* sendError)
{
    if (!s || !data || len < 0) return -1;
    int sock;
    int result;
    {
        CriticalSectionGuard guard(s->lock);
        sock = s->sock;
        if (sock == -1) {
            // Closed or never opened (a session without a link): what the send would say.
            WSASetLastError(WSAEBADF);
            result = -1;
        } else if (!s->pendingTail.empty()) {
            // Media that could not wait went part way: its rest goes first.
            const iovec one{const_cast<char*>(data), size_t(len)};
            int err = 0;
            const size_t sent = sendvAfterTailLocked(s, &one, 1, err);
            result = sent > 0 || len == 0 ? int(sent) : -1;
            if (result < 0) WSASetLastError(err);
        } else {
            result = sendSocket(sock, data, len);
        }
        if (sendError) *sendError = result < 0 ? WSAGetLastError() : 0;
    }
    LoggableText t(data, len);
    if (s->tag == 'R') {
        logger.httplog(t.data(), t.len());
        if (!quiet) logger.headerlog(t.data(), t.len(), sock, false);
    }
    if (!quiet) LogOutgoing(sock, t.data(), t.len());
    return result;
}

int SafeSendNoWait(mySoc* s, const char* data, int len, int* sendError)
{
    if (!s || !data || len < 0) return -1;
    if (!TryEnterCriticalSection(&s->lock)) return kSendWouldWait;
    if (!s->pendingTail.empty()) {
        LeaveCriticalSection(&s->lock);
        return kSendWouldWait;
    }
    const int result = sendSocketNoWait(s->sock, data, len);
    const int err = result < 0 ? WSAGetLastError() : 0;
    LeaveCriticalSection(&s->lock);
    if (result < 0 && (err == WSAEWOULDBLOCK || err == WSAEAGAIN)) return kSendWouldWait;
    if (sendError) *sendError = err;
    return result;
}

ssize_t SafeSendv(mySoc* s, const iovec* iov, int count, int* sendError)
{
    if (!s || (!iov && count > 0) || count < 0) return -1;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    int err = 0;
    size_t sent;
    {
        CriticalSectionGuard guard(s->lock);
        sent = sendvAfterTailLocked(s, iov, count, err);
    }
    if (sendError) *sendError = sent == total ? 0 : err;
    logMedia(s, iov, count);
    return sent > 0 || total == 0 ? ssize_t(sent) : -1;
}

ssize_t SafeSendvOrKeep(mySoc* s, const iovec* iov, int count, int* sendError)
{
    if (!s || (!iov && count > 0) || count < 0) return -1;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    CriticalSectionGuard guard(s->lock);  // the caller's, taken again
    size_t sent = 0;
    if (s->pendingTail.empty()) {
        msghdr m{};
        m.msg_iov = const_cast<iovec*>(iov);
        m.msg_iovlen = std::min<size_t>(size_t(count), IOV_MAX);
        ssize_t r;
        do {
            r = ::sendmsg(s->sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (sendError) *sendError = errno;
            return -1;
        }
        sent = r > 0 ? size_t(r) : 0;
    }
    // What did not go out waits, whole, for a thread that may wait.
    size_t skip = sent;
    for (int i = 0; i < count; ++i) {
        const size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        const char* from = static_cast<const char*>(iov[i].iov_base);
        s->pendingTail.insert(s->pendingTail.end(), from + skip, from + len);
        skip = 0;
    }
    if (sendError) *sendError = 0;
    logMedia(s, iov, count);
    return ssize_t(total);
}

bool SafeSendPending(mySoc* s, size_t* sent, size_t* left, int* sendError)
{
    int err = 0;
    size_t went = 0, rest = 0;
    {
        CriticalSectionGuard guard(s->lock);
        const size_t tail = s->pendingTail.size();
        if (tail > 0) {
            sendvAfterTailLocked(s, nullptr, 0, err);
            rest = s->pendingTail.size();
            went = tail - rest;
        }
    }
    if (sent) *sent = went;
    if (left) *left = rest;
    if (sendError) *sendError = rest == 0 ? 0 : err;
    return rest == 0;
}

namespace {

// What a failed recv returns: -2 for the receive time-out, -1 for anything else; a socket
// that went away (closed, reset) is not logged, since its end is reported where it is seen.
int recvFailed(int sock, int err)
{
    if (err == WSAEBADF || err == WSAENOTSOCK || err == WSAECONNABORTED || err == WSAECONNRESET) return -1;
    if (isTimeout(err)) {
        logger.lprintf(LogUnit::LOG_INFO, "s%5d saferecv Socket timeout  ERR %d b=%d\r\n", sock, err, -1);
        return -2;
    }
    if (sock > 0) logger.lprintf(LogUnit::LOG_ERR, "s%5d saferecv Socket error %d b=%d\r\n", sock, err, -1);
    return -1;
}

}  // namespace

int saferecv(int sock, char* buf, int len, int flags)
{
    int total = 0;
    while (total < len) {
        const int r = ::recv(sock, buf + total, len - total, flags);
        if (r < 0) return recvFailed(sock, WSAGetLastError());
        total += r;
        if (!(flags & MSG_WAITALL) || r == 0) return total;
    }
    return total;
}

int saferecvNoWait(int sock, char* buf, int len)
{
    for (;;) {
        const int r = ::recv(sock, buf, len, MSG_DONTWAIT);
        if (r >= 0) return r;
        const int err = WSAGetLastError();
        if (err == WSAEINTR) continue;
        if (err == WSAEWOULDBLOCK || err == WSAEAGAIN) return kRecvWouldBlock;
        return recvFailed(sock, err);
    }
}

int saferecvAll(int sock, char* buf, int len)
{
    return saferecv(sock, buf, len, MSG_WAITALL);
}

// The socket stays open and sock keeps its value, so a close must still follow. The call waits
// while a send holds the lock.
int SafeShutdown(mySoc* s, int how)
{
    if (!s) return 0;
    CriticalSectionGuard guard(s->lock);
    return s->sock == -1 ? 0 : shutdownSocket(s->sock, how);
}

int Safeclosesocket(mySoc* s)
{
    if (!s) return 0;
    CriticalSectionGuard guard(s->lock);
    if (s->sock == -1) return 0;
    const int r = closesocket(s->sock);
    s->sock = -1;
    s->pendingTail.clear();
    return r;
}

int SafeShutdownclosesocket(mySoc* s, int how)
{
    if (!s) return 0;
    CriticalSectionGuard guard(s->lock);
    if (s->sock == -1) return 0;
    const int r = shutdownSocket(s->sock, how);
    closeSocketOnly(s->sock);
    s->sock = -1;
    s->pendingTail.clear();
    return r;
}
