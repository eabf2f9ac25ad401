#include "core/mySoc.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "core/LogUnit.h"
#include "parse/Redact.h"
#include "upstream/qrproto.h"

namespace {

// Longest upstream frame dumped in full; the dump takes three characters per byte and
// a log line holds 8000.
constexpr int HEX_DUMP_MAX = 2048;
constexpr int FULL_TEXT_MAX = 2000;
constexpr uint8_t KEEPALIVE_TYPE = 5;
constexpr uint8_t AUTHENTICATE_TYPE = 11;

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

const char* nameOr(const char* const* table, uint8_t i)
{
    return table[i] ? table[i] : "?";
}

void logUpstreamFrame(int sock, const unsigned char* d, int len)
{
    const uint8_t type = len > 4 ? d[4] : 0;
    if (logger.classMask & LogUnit::LOG_MSG) {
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

bool isTimeout(int err)
{
    return err == WSAEAGAIN || err == WSAEWOULDBLOCK || err == WSAETIMEDOUT;
}

}  // namespace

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
    LoggableText(const char* data, int len) : data_(data), len_(len)
    {
        const bool text = len > 0 && data[0] != '$' && data[0] != 0;
        const int logging = LogUnit::LOG_MSG | LogUnit::LOG_FMSG | LogUnit::LOG_HTTP;
        const std::string_view view(data, static_cast<size_t>(len > 0 ? len : 0));
        if (text && (logger.classMask & logging) &&
            (MayCarryCredentials(view) || view.find("html?") != std::string_view::npos)) {
            copy_ = RedactCredentials(view);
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
    constexpr int kMaxCalls = 64;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    std::vector<iovec> rest;  // a copy to cut into, made after a partial send only
    const iovec* base = iov;
    size_t first = 0;  // first buffer not yet sent whole
    size_t sent = 0;
    int err = 0;
    const auto start = std::chrono::steady_clock::now();
    constexpr int kUnread = -2;
    int timeoutMs = kUnread;  // the socket's send time-out, read after a first partial send
    bool shortened = false;
    {
        CriticalSectionGuard guard(s->lock);
        for (int call = 0; sent < total && call < kMaxCalls; ++call) {
            msghdr m{};
            m.msg_iov = const_cast<iovec*>(base + first);
            m.msg_iovlen = std::min<size_t>(size_t(count) - first, IOV_MAX);
            const ssize_t r = ::sendmsg(s->sock, &m, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                err = r < 0 ? errno : 0;
                break;
            }
            sent += size_t(r);
            if (sent == total) break;
            // The time-out bounds the whole send, not each call: a player that stops reading
            // can take a few bytes now and then, and each partial call would wait it out anew.
            if (timeoutMs == kUnread) timeoutMs = socketSendTimeoutMs(s->sock);
            if (timeoutMs > 0) {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                const int left = timeoutMs - int(spent.count());
                if (left <= 0) {
                    err = WSAEAGAIN;
                    break;
                }
                shortened = setSocketSendTimeoutMs(s->sock, left) == 0;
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
        if (shortened) setSocketSendTimeoutMs(s->sock, timeoutMs);
    }
    if (sendError) *sendError = sent == total ? 0 : err;
    if (s->tag == 'R' && (logger.classMask & LogUnit::LOG_HTTP)) {
        for (int i = 0; i < count; ++i)
            logger.httplog(static_cast<const char*>(iov[i].iov_base), int(iov[i].iov_len));
    }
    return sent > 0 || total == 0 ? ssize_t(sent) : -1;
}

int saferecv(int sock, char* buf, int len, int flags)
{
    int total = 0;
    while (total < len) {
        const int r = ::recv(sock, buf + total, len - total, flags);
        if (r < 0) {
            const int err = WSAGetLastError();
            if (err == WSAEBADF || err == WSAENOTSOCK || err == WSAECONNABORTED || err == WSAECONNRESET)
                return -1;
            if (isTimeout(err)) {
                logger.lprintf(LogUnit::LOG_INFO, "s%5d saferecv Socket timeout  ERR %d b=%d\r\n", sock, err,
                               -1);
                return -2;
            }
            if (sock > 0)
                logger.lprintf(LogUnit::LOG_ERR, "s%5d saferecv Socket error %d b=%d\r\n", sock, err, -1);
            return -1;
        }
        total += r;
        if (!(flags & MSG_WAITALL) || r == 0) return total;
    }
    return total;
}

int saferecvAll(int sock, char* buf, int len)
{
    return saferecv(sock, buf, len, MSG_WAITALL);
}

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
    return r;
}
