// RTSP tunnelled through an HTTP GET/POST pair: the GET side registers and carries the
// replies and media; the POST side decodes the requests and runs them on the GET side's
// Session.

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "core/ReceiveLoop.h"
#include "session/Session.h"
#include "session/Tunnel.h"
#include "web/base64.h"

// Pairs two client connections that carry the same cookie into one RTSP session. The GET thread
// enters a record here, waits for a POST to claim it, and then only watches its socket, while the
// POST thread decodes Base64 groups, runs the requests on the GET's Session and sends the replies
// down the GET socket. Both threads share the Tunnel record, whose lock guards the two Session
// pointers. The side that ends first shuts the other's socket to wake it, and the GET thread must
// wait for postEnded before its Session may go.
TunnelMap tun_map;

namespace {

constexpr uint64_t JOIN_WAIT_MS = 2000;
constexpr size_t REQUEST_BUFFER = 20000;  // the connection's request buffer
// The pauses double from 5 ms to 640 ms and add up to 1275 ms, which is less than the 2000 ms the
// GET side waits.
constexpr int JOIN_TRIES = 8;
constexpr int FIRST_JOIN_SLEEP_MS = 5;
// There is no Content-Length because replies and media follow on this connection until it closes.
const std::string TUNNEL_HEADER =
    std::string("HTTP/1.0 200 OK\r\nConnection: close\r\nCache-Control: no-store\r\n"
                "Pragma: no-cache\r\nServer: QuorvelProxy/") +
    PROGRAM_VERSION + "\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
constexpr char CONTINUE[] = "HTTP/1.0 100 Continue\r\n\r\n";

// Reads exactly len bytes; the last recv result (len on success, 0 closed, < 0 failed).
int recvExact(int sock, char* out, int len, int& err)
{
    // An interrupted call is repeated, but a time-out in the middle returns at once and the bytes
    // read so far are lost to the caller.
    for (int got = 0; got < len;) {
        const ssize_t r = ::recv(sock, out + got, size_t(len - got), 0);
        if (r <= 0) {
            err = r < 0 ? WSAGetLastError() : 0;
            if (r < 0 && err == EINTR) continue;
            return int(r);
        }
        got += int(r);
    }
    return len;
}

bool isTimeout(int err)
{
    return err == WSAEAGAIN || err == WSAEWOULDBLOCK || err == WSAETIMEDOUT;
}

// Only RTSP may travel inside a tunnel: no HTTP request of any kind.
bool isHttpRequest(std::string_view text)
{
    // ProcessRTSP also serves plain HTTP and WebSocket requests, so they have to be stopped before
    // it is called. The key is searched in the whole text because it can stand in any header line.
    return text.starts_with("GET ") || text.starts_with("POST ") ||
           text.find("Sec-WebSocket-Key:") != std::string_view::npos;
}

// Runs the decoded requests on the GET side's Session and sends their replies down the GET
// connection. False at a request that has no place in a tunnel.
bool runRequests(TunnelDecoder& decoder, Session* get, char* buf)
{
    // A queued request holds at least its two line feeds, so an empty string can only mean that
    // the queue is empty.
    for (std::string text = decoder.takeRequest(); !text.empty(); text = decoder.takeRequest()) {
        if (isHttpRequest(text)) return false;
        std::memcpy(buf, text.c_str(), text.size() + 1);
        // The GET side waits for postEnded before its Session may go: get stays valid here.
        LogRTSP(get, buf, int(text.size()));
        get->ProcessRTSP(buf, int(text.size()));
        // ProcessRTSP leaves its reply in buf; an empty string means that nothing is to be sent.
        if (const size_t len = strnlen(buf, REQUEST_BUFFER); len > 0)
            SafeSend(&get->clientSoc, buf, int(len), false);
    }
    return true;
}

}  // namespace

// Both events are manual-reset and start unset. Once set they stay set, so a wait that begins
// after the signal still returns at once.
Tunnel::Tunnel() : joined(neosmart::CreateEvent(true, false)), postEnded(neosmart::CreateEvent(true, false))
{
    InitializeCriticalSection(&lock);
}

Tunnel::~Tunnel()
{
    neosmart::DestroyEvent(joined);
    neosmart::DestroyEvent(postEnded);
    DeleteCriticalSection(&lock);
}

// Refuses a cookie that is already waiting and keeps the older record. The count is taken under
// the same lock, so it matches the map at that moment.
bool TunnelMap::enter(const std::shared_ptr<Tunnel>& t, size_t* count)
{
    CriticalSectionGuard guard(TunMapCS);
    const bool entered = map_.try_emplace(t->cookie, t).second;
    if (count) *count = map_.size();
    return entered;
}

void TunnelMap::remove(const std::shared_ptr<Tunnel>& t)
{
    CriticalSectionGuard guard(TunMapCS);
    const auto it = map_.find(std::string_view(t->cookie));
    // The pointers are compared because another tunnel may have entered the same cookie since;
    // only the caller's own record is erased.
    if (it != map_.end() && it->second == t) map_.erase(it);
}

// Gives a waiting tunnel to at most one POST. Null means an unknown cookie, a record already
// claimed, or a GET that has given up. The map lock is taken before the record lock; code that
// holds a record lock must not ask for the map lock.
std::shared_ptr<Tunnel> TunnelMap::claim(std::string_view cookie, Session* post)
{
    CriticalSectionGuard guard(TunMapCS);
    const auto it = map_.find(cookie);
    if (it == map_.end()) return nullptr;
    const std::shared_ptr<Tunnel> t = it->second;
    CriticalSectionGuard record(t->lock);
    if (t->postSession || !t->getSession) return nullptr;
    t->postSession = post;
    return t;
}

size_t TunnelMap::size()
{
    CriticalSectionGuard guard(TunMapCS);
    return map_.size();
}

// Separates request text from interleaved frames, which are skipped. frameHead_ counts the header
// down: 3 is the channel, 2 the high and 1 the low length byte. After '$' 01 01 2C the length is 1
// * 256 + 44, so 300 bytes are dropped.
bool TunnelDecoder::byte(unsigned char c)
{
    if (frameHead_ > 0) {  // channel, then the 16-bit length
        if (frameHead_ == 2) frameLenHi_ = c;
        if (frameHead_ == 1) frameLeft_ = size_t(frameLenHi_) << 8 | c;
        --frameHead_;
        return true;
    }
    if (frameLeft_ > 0) {
        --frameLeft_;
        return true;
    }
    // Only a '$' at the start of a message opens a frame; inside a request it is ordinary text.
    if (text_.empty() && c == '$') {
        frameHead_ = 3;
        return true;
    }
    // Without carriage returns a request ends in "\n\n", the form that ProcessRTSP demands.
    if (c == '\r') return true;
    if (c == 0 || text_.size() >= REQUEST_MAX) return false;
    text_ += char(c);
    if (text_.size() >= 2 && text_.ends_with("\n\n")) ready_.push_back(std::exchange(text_, std::string()));
    return true;
}

// Decodes one group of four characters into at most three bytes. Groups are independent, so
// padding may occur in mid-stream, where a client ends one encoded request and starts another.
TunnelDecoder::Step TunnelDecoder::feed(const char group[4])
{
    unsigned char out[4];
    size_t n = 0;
    if (!base64_decode(group, 4, &n, out, sizeof out)) return Step::Broken;
    for (size_t i = 0; i < n; ++i)
        if (!byte(out[i])) return Step::Broken;
    return ready_.empty() ? Step::More : Step::Request;
}

std::string TunnelDecoder::takeRequest()
{
    if (ready_.empty()) return {};
    std::string r = std::move(ready_.front());
    ready_.pop_front();
    return r;
}

int Session::TunnelSetup(char* buf)
{
    protocolMode = 0;
    logger.SetThreadName("RTSP");
    auto t = std::make_shared<Tunnel>();
    t->getSession = this;
    connKind.set(metrics::Conn::Tunnel);
    viewer.tunnelled = true;
    copyField(t->cookie, request.tunnelCookie);
    buf[0] = 0;
    copyField(request.method, "T");  // the connection ends with the tunnel

    size_t count = 0;
    if (!tun_map.enter(t, &count)) {
        logger.lprintf(LogUnit::LOG_ERR, "Get Tunnel %s refused: cookie already waiting\r\n", t->cookie);
        SafeShutdown(&clientSoc, SD_BOTH);
        return 1;
    }
    logger.lprintf(LogUnit::LOG_INFO, "Get Tunnel %s created. %d items\r\n", t->cookie, int(count));
    SafeSend(&clientSoc, TUNNEL_HEADER.data(), int(TUNNEL_HEADER.size()), false);

    const bool joined = neosmart::WaitForEvent(t->joined, JOIN_WAIT_MS) == 0;
    tun_map.remove(t);
    if (!joined) {
        // A POST may have claimed the record just before removal: it finds the GET gone.
        {
            CriticalSectionGuard record(t->lock);
            t->getSession = nullptr;
            if (t->postSession) SafeShutdown(&t->postSession->clientSoc, SD_BOTH);
        }
        SafeShutdown(&clientSoc, SD_BOTH);
        bool claimed;
        {
            CriticalSectionGuard record(t->lock);
            claimed = t->postSession != nullptr;
        }
        if (claimed) neosmart::WaitForEvent(t->postEnded, neosmart::WAIT_INFINITE);
        return 1;
    }

    clientSoc.recvTimeout = 0;
    if (setSocketRecvTimeout(clientSoc.sock, 0) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "Unable to zero socket timeout for RTSP tunnel. Error %d\r\n",
                       WSAGetLastError());
    int result = 1;
    const char* state = "Dead";
    for (;;) {
        bool postThere;
        {
            CriticalSectionGuard record(t->lock);
            postThere = t->postSession != nullptr;
        }
        if (!postThere) break;
        char sink;
        result = int(::recv(clientSoc.sock, &sink, 1, 0));
        const int err = result < 0 ? WSAGetLastError() : 0;
        if (result == 1 || (result < 0 && (isTimeout(err) || err == EINTR))) continue;
        state = "Active";
        break;
    }
    {
        CriticalSectionGuard record(t->lock);
        if (state[0] == 'A' && !t->postSession) state = "Dead";
    }
    logger.lprintf(LogUnit::LOG_INFO, "Get Tunnel %s CLOSING result %d (Post %s)\r\n", t->cookie, result,
                   state);
    {
        CriticalSectionGuard record(t->lock);
        t->getSession = nullptr;
        if (t->postSession) SafeShutdown(&t->postSession->clientSoc, SD_BOTH);
    }
    SafeShutdown(&clientSoc, SD_BOTH);
    neosmart::WaitForEvent(t->postEnded, neosmart::WAIT_INFINITE);
    return 1;
}

int Session::TunnelJoin(char* buf)
{
    protocolMode = 0;
    logger.SetThreadName("TUNN");
    connKind.set(metrics::Conn::Tunnel);
    const std::string cookie(request.tunnelCookie);
    const bool expectContinue = std::strstr(buf, "Expect: 100-continue") != nullptr;
    buf[0] = 0;
    copyField(request.method, "T");

    std::shared_ptr<Tunnel> t;
    for (int i = 0, wait = FIRST_JOIN_SLEEP_MS; i < JOIN_TRIES && !t; ++i, wait *= 2) {
        Sleep(wait);
        t = tun_map.claim(cookie, this);
    }
    if (!t) {
        logger.lprintf(LogUnit::LOG_INFO, "Post Tunnel %s not found\r\n", cookie.c_str());
        SafeShutdown(&clientSoc, SD_BOTH);
        return 0;
    }
    int getSock;
    {
        CriticalSectionGuard record(t->lock);
        getSock = t->getSession ? t->getSession->clientSoc.sock : -1;
    }
    logger.lprintf(LogUnit::LOG_INFO, "Post Tunnel %s joined\r\n", cookie.c_str());
    logger.lprintf(LogUnit::LOG_INFO, "s%5d   !!! masquerading as <- s%5d\r\n", clientSoc.sock, getSock);
    neosmart::SetEvent(t->joined);
    if (expectContinue) SafeSend(&clientSoc, CONTINUE, int(sizeof CONTINUE - 1), false);

    TunnelDecoder decoder;
    int result = 1;
    const char* state = "Dead";
    for (;;) {
        Session* get;
        {
            CriticalSectionGuard record(t->lock);
            get = t->getSession;
        }
        if (!get) break;
        char group[4];
        int err = 0;
        result = recvExact(clientSoc.sock, group, 4, err);
        if (result <= 0) {
            logger.lprintf(LogUnit::LOG_INFO, "Post recv got result %d\r\n", result);
            if (result < 0 && isTimeout(err)) {
                decoder = TunnelDecoder();
                continue;
            }
            state = "Active";
            break;
        }
        const TunnelDecoder::Step step = decoder.feed(group);
        if (step == TunnelDecoder::Step::Broken) {
            logger.lprintf(LogUnit::LOG_ERR, "Post Tunnel %s body is no RTSP in Base64: closing\r\n",
                           cookie.c_str());
            state = "Active";
            break;
        }
        if (step != TunnelDecoder::Step::Request) continue;
        if (!runRequests(decoder, get, buf)) {
            logger.lprintf(LogUnit::LOG_ERR, "Post Tunnel %s carries an HTTP request: closing\r\n",
                           cookie.c_str());
            state = "Active";
            break;
        }
    }
    {
        CriticalSectionGuard record(t->lock);
        if (!t->getSession) state = "Dead";
    }
    logger.lprintf(LogUnit::LOG_INFO, "Post Tunnel %s EXITING result %d (Get %s)\r\n", cookie.c_str(), result,
                   state);
    {
        CriticalSectionGuard record(t->lock);
        t->postSession = nullptr;
        if (t->getSession) SafeShutdown(&t->getSession->clientSoc, SD_BOTH);
    }
    SafeShutdown(&clientSoc, SD_BOTH);
    neosmart::SetEvent(t->postEnded);
    buf[0] = 0;
    return 1;
}
