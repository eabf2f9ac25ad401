// Light RTSP load client for the relay benchmark: N viewers over TCP
// interleaved or UDP, all on one epoll thread. It counts RTP packets, bytes and
// sequence gaps and measures delivery delay; it never decodes.
//
//   rtsp-bench play URL N SECONDS [WARMUP [STAGGER_MS [THREADS]]]
//                                            viewers of an RTSP URL (rtsp://user:pass@host:port/name)
//   rtsp-bench udp URL N SECONDS [...]       the same with RTP over UDP (a port pair per viewer)
//   rtsp-bench raw HOST:PORT N SECONDS [...] viewers of a plain interleaved stream (the socat floor)
// STAGGER_MS (default 0): viewer i starts i × STAGGER_MS after the first; THREADS: epoll threads
// (default one per 250 viewers, at most 8), the viewers dealt out among them.
//   rtsp-bench serve PORT MBITS              paced interleaved RTP source for "raw" viewers
//   rtsp-bench relay PORT TARGET_PORT        socat-like copy relay (fork per connection), when socat is
//   missing
//
// Delay: the sources pace frames by their RTP timestamps, so for every frame
// (marker packet) receive time minus media time is a constant plus whatever the
// relay added. Each viewer's smallest value is taken as its constant; the
// figures are the added delay above it (p50/p99 over all frames of all viewers).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::string base64(std::string_view in)
{
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

struct Url {
    std::string user, password, host, path, full;
    int port = 554;
};

bool parseUrl(std::string_view u, Url& out)
{
    out.full = std::string(u);
    if (u.substr(0, 7) != "rtsp://") return false;
    u.remove_prefix(7);
    const size_t slash = u.find('/');
    std::string_view auth = u.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
    if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = auth.substr(0, at);
        auth.remove_prefix(at + 1);
        const size_t colon = cred.find(':');
        out.user = std::string(cred.substr(0, colon));
        if (colon != std::string_view::npos) out.password = std::string(cred.substr(colon + 1));
        // The request line carries the URL without credentials; they go in the header.
        out.full = "rtsp://" + std::string(auth) + out.path;
    }
    const size_t colon = auth.rfind(':');
    out.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) out.port = atoi(std::string(auth.substr(colon + 1)).c_str());
    return !out.host.empty();
}

int connectTo(const std::string& host, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        hostent* h = gethostbyname(host.c_str());
        if (!h) return -1;
        std::memcpy(&a.sin_addr, h->h_addr_list[0], 4);
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int rcv = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

enum class State { Describe, Setup, Play, Streaming, Failed };

struct ChannelStats {
    bool seen = false;
    uint16_t nextSeq = 0;
    uint64_t packets = 0, gaps = 0;
};

struct Viewer {
    int fd = -1;
    int postFd = -1;  // tunnel: the POST connection that carries the requests
    bool tunnelHeaderSeen = false;
    int udpFd = -1, rtcpFd = -1;  // udp: RTP and RTCP ports of this viewer
    int udpPort = 0;
    std::string control;  // the video track's SETUP URL, from the SDP
    State state = State::Describe;
    int cseq = 1;
    std::string session;
    std::vector<uint8_t> in;
    size_t used = 0;
    ChannelStats ch[4];
    uint64_t bytes = 0;
    uint32_t lastMarkerTs = 0;
    bool anyMarker = false;
    int64_t minDelay = INT64_MAX;
    std::vector<int64_t> delays;  // receive time - media time, µs, per frame
    int64_t firstMediaUs = 0;
    uint32_t firstTs = 0;
    bool haveFirst = false;
};

struct Options {
    bool raw = false;
    bool tunnel = false;  // RTSP over HTTP: replies and media on a GET, requests on a POST
    bool udp = false;     // RTP over UDP to a port pair of each viewer
    Url url;
    std::string rawHost;
    int rawPort = 0;
    int viewers = 1;
    double seconds = 10;
    double warmup = 3;
    double staggerMs = 0;  // viewer i starts i × staggerMs after the first
    int threads = 1;
    bool range = getenv("RTSP_BENCH_RANGE") != nullptr;  // PLAY with "Range: npt=0.000-"
};

bool sendAll(int fd, std::string_view s)
{
    while (!s.empty()) {
        const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (n <= 0) return false;
        s.remove_prefix(size_t(n));
    }
    return true;
}

void sendRequest(const Options& o, Viewer& v)
{
    std::string r;
    const std::string auth =
        o.url.user.empty() ? std::string()
                           : "Authorization: Basic " + base64(o.url.user + ":" + o.url.password) + "\r\n";
    const std::string cseq = "CSeq: " + std::to_string(v.cseq++) + "\r\n";
    switch (v.state) {
    case State::Describe:
        r = "DESCRIBE " + o.url.full + " RTSP/1.0\r\n" + cseq + auth +
            "Accept: application/sdp\r\nUser-Agent: rtsp-bench\r\n\r\n";
        break;
    case State::Setup:
        r = "SETUP " + v.control + " RTSP/1.0\r\n" + cseq + auth + "Transport: " +
            (o.udp ? "RTP/AVP;unicast;client_port=" + std::to_string(v.udpPort) + "-" +
                         std::to_string(v.udpPort + 1)
                   : std::string("RTP/AVP/TCP;unicast;interleaved=0-1")) +
            "\r\n\r\n";
        break;
    case State::Play:
        // No Range: a live viewer joins the stream where it is. "Range: npt=0.000-" (ffmpeg sends
        // it) makes GStreamer's server seek the shared media at every PLAY, which stalls it.
        r = "PLAY " + o.url.full + " RTSP/1.0\r\n" + cseq + auth + "Session: " + v.session + "\r\n" +
            (o.range ? "Range: npt=0.000-\r\n" : "") + "\r\n";
        break;
    default:
        return;
    }
    if (!sendAll(o.tunnel ? v.postFd : v.fd, o.tunnel ? base64(r) : r)) v.state = State::Failed;
}

// Tunnel set-up: the GET that will carry everything back, and the POST for the requests.
bool openTunnel(const Options& o, Viewer& v, size_t index)
{
    const std::string cookie = "bench" + std::to_string(index) + "x" + std::to_string(nowUs());
    const std::string path = o.url.full.substr(o.url.full.find('/', 7));
    v.postFd = connectTo(o.url.host, o.url.port);
    return v.postFd >= 0 &&
           sendAll(v.fd, "GET " + path +
                             " HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\nx-sessioncookie: " +
                             cookie + "\r\n\r\n") &&
           sendAll(v.postFd,
                   "POST " + path +
                       " HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\nx-sessioncookie: " +
                       cookie + "\r\nContent-Length: 32767\r\n\r\n");
}

// One RTSP reply at the start of the buffer: its length, 0 when incomplete, -1 when not a reply.
long replyLength(const Viewer& v, std::string& headers)
{
    std::string_view s(reinterpret_cast<const char*>(v.in.data()), v.used);
    if (s.size() >= 1 && s[0] == '$') return -1;
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    headers = std::string(s.substr(0, end));
    long body = 0;
    std::string lower = headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (size_t p = lower.find("content-length:"); p != std::string::npos) body = atol(lower.c_str() + p + 15);
    if (s.size() < end + 4 + size_t(body)) return 0;
    return long(end + 4 + body);
}

// The video track's control URL: the first a=control after m=video, absolute or relative to
// the request URL; "video" when the SDP names none.
std::string videoControl(const std::string& url, std::string_view sdp)
{
    std::string control = "video";
    if (size_t m = sdp.find("m=video"); m != std::string_view::npos) {
        const size_t next = sdp.find("\nm=", m + 1);
        const size_t a = sdp.find("a=control:", m);
        if (a != std::string_view::npos && a < next) {
            control = std::string(sdp.substr(a + 10, sdp.find_first_of("\r\n", a) - a - 10));
        }
    }
    if (control.compare(0, 7, "rtsp://") == 0) return control;
    return url + (url.back() == '/' ? "" : "/") + control;
}

// An even UDP port and the odd one above it, both bound on loopback.
bool bindPortPair(Viewer& v)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(a);
            return false;
        }
        const int port = ntohs(addr.sin_port);
        if (port % 2 == 0 && port < 65535) {
            const int b = socket(AF_INET, SOCK_DGRAM, 0);
            addr.sin_port = htons(uint16_t(port + 1));
            if (bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                const int rcv = 1 << 20;
                setsockopt(a, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
                fcntl(a, F_SETFL, O_NONBLOCK);
                v.udpFd = a;
                v.rtcpFd = b;
                v.udpPort = port;
                return true;
            }
            close(b);
        }
        close(a);
    }
    return false;
}

void onRtp(Viewer& v, const uint8_t* p, size_t len, uint8_t channel, bool measuring, int64_t t,
           size_t framing = 4)
{
    if (len < 12 || channel >= 4) return;
    ChannelStats& c = v.ch[channel];
    const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
    if (measuring) {
        // A jump forward is loss; one backward is a duplicate or a late packet, not counted.
        if (c.seen && uint16_t(seq - c.nextSeq) < 0x8000) c.gaps += uint16_t(seq - c.nextSeq);
        c.packets++;
        v.bytes += len + framing;
    }
    if (c.seen && uint16_t(seq - c.nextSeq) >= 0x8000) return;
    c.seen = true;
    c.nextSeq = uint16_t(seq + 1);
    if ((p[1] & 0x80) && channel == 0) {
        const uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        if (!v.haveFirst) {
            v.haveFirst = true;
            v.firstTs = ts;
            v.firstMediaUs = t;
        }
        const int64_t media = int64_t(uint32_t(ts - v.firstTs)) * 1000 / 90;
        const int64_t d = t - v.firstMediaUs - media;
        if (measuring) {
            v.delays.push_back(d);
            v.minDelay = std::min(v.minDelay, d);
        }
    }
}

void onReadable(const Options& o, Viewer& v, bool measuring)
{
    while (true) {
        if (v.in.size() - v.used < 65536) v.in.resize(v.used + 262144);
        const ssize_t n = recv(v.fd, v.in.data() + v.used, v.in.size() - v.used, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            v.state = State::Failed;
            return;
        }
        if (n < 0) break;
        v.used += size_t(n);
        if (o.tunnel && !v.tunnelHeaderSeen) {  // the GET's HTTP header in front of the RTSP replies
            const std::string_view got(reinterpret_cast<const char*>(v.in.data()), v.used);
            const size_t end = got.find("\r\n\r\n");
            if (end == std::string_view::npos) continue;
            std::memmove(v.in.data(), v.in.data() + end + 4, v.used - end - 4);
            v.used -= end + 4;
            v.tunnelHeaderSeen = true;
        }
        const int64_t t = nowUs();
        size_t pos = 0;
        while (pos < v.used) {
            const uint8_t* p = v.in.data() + pos;
            const size_t left = v.used - pos;
            if (p[0] == '$') {
                if (left < 4) break;
                const size_t len = size_t(p[2] << 8 | p[3]);
                if (left < 4 + len) break;
                onRtp(v, p + 4, len, p[1], measuring, t);
                pos += 4 + len;
                continue;
            }
            // An RTSP reply (handshake) in front of the media.
            std::string headers;
            std::memmove(v.in.data(), p, left);
            v.used = left;
            pos = 0;
            const long rl = replyLength(v, headers);
            if (rl == 0) break;
            if (rl < 0 || headers.compare(0, 12, "RTSP/1.0 200") != 0) {
                fprintf(stderr, "viewer: unexpected reply: %.80s\n", headers.c_str());
                v.state = State::Failed;
                return;
            }
            if (v.state == State::Describe)
                v.control = videoControl(
                    o.url.full, std::string_view(reinterpret_cast<const char*>(v.in.data()), size_t(rl))
                                    .substr(headers.size() + 4));
            if (v.state == State::Setup) {
                const size_t s = headers.find("Session: ");
                if (s != std::string::npos)
                    v.session = headers.substr(s + 9, headers.find_first_of(";\r", s + 9) - s - 9);
            }
            pos = size_t(rl);
            if (v.state == State::Describe)
                v.state = State::Setup;
            else if (v.state == State::Setup)
                v.state = State::Play;
            else if (v.state == State::Play) {
                v.state = State::Streaming;
                continue;
            }
            sendRequest(o, v);
        }
        std::memmove(v.in.data(), v.in.data() + pos, v.used - pos);
        v.used -= pos;
    }
}

void onDatagrams(Viewer& v, bool measuring)
{
    uint8_t buf[65536];
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = recv(v.udpFd, buf, sizeof buf, 0);
        if (n < 0) return;
        onRtp(v, buf, size_t(n), 0, measuring, nowUs(), 0);
    }
}

constexpr uint64_t kUdpFlag = 1ull << 32;  // epoll data: the viewer's RTP socket, not its connection

// Connects viewer i and sends its first request; false when it could not start.
bool startViewer(const Options& o, Viewer& v, size_t i, int ep)
{
    v.fd = o.raw ? connectTo(o.rawHost, o.rawPort) : connectTo(o.url.host, o.url.port);
    if (v.fd < 0) {
        v.state = State::Failed;
        return false;
    }
    v.in.resize(262144);
    v.state = o.raw ? State::Streaming : State::Describe;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, v.fd, &e);
    if (o.udp) {
        if (!bindPortPair(v)) {
            v.state = State::Failed;
            return true;
        }
        e.data.u64 = i | kUdpFlag;
        epoll_ctl(ep, EPOLL_CTL_ADD, v.udpFd, &e);
    }
    if (o.tunnel && !openTunnel(o, v, i)) {
        v.state = State::Failed;
        return true;
    }
    if (!o.raw) sendRequest(o, v);
    return true;
}

struct ShardResult {
    int connected = 0;
    int playingAtStart = 0;
};

// One epoll thread for the viewers i with i % threads == t; viewer i starts at start + i × stagger.
void runShard(const Options& o, std::vector<Viewer>& viewers, size_t t, int64_t start, ShardResult& r)
{
    const int ep = epoll_create1(0);
    const size_t step = size_t(o.threads);
    const int64_t measureFrom = start + int64_t(o.warmup * 1e6);
    const int64_t measureTo = measureFrom + int64_t(o.seconds * 1e6);
    const auto startAt = [&](size_t i) { return start + int64_t(double(i) * o.staggerMs * 1000); };
    std::vector<epoll_event> events(1024);
    size_t next = t;
    bool counted = false;
    while (nowUs() < measureTo) {
        int64_t now = nowUs();
        for (; next < viewers.size() && startAt(next) <= now; next += step)
            r.connected += startViewer(o, viewers[next], next, ep);
        if (now >= measureFrom && !counted) {
            counted = true;
            for (size_t i = t; i < viewers.size(); i += step)
                r.playingAtStart += viewers[i].state == State::Streaming;
        }
        int timeout = 100;
        if (next < viewers.size()) timeout = int(std::clamp<int64_t>((startAt(next) - now) / 1000, 0, 100));
        const int n = epoll_wait(ep, events.data(), int(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            Viewer& v = viewers[events[i].data.u64 & (kUdpFlag - 1)];
            if (v.state == State::Failed) continue;
            now = nowUs();
            if (events[i].data.u64 & kUdpFlag) {
                onDatagrams(v, now >= measureFrom);
                continue;
            }
            onReadable(o, v, now >= measureFrom);
            if (v.state == State::Failed) {
                epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
            }
        }
    }
    close(ep);
}

int runViewers(const Options& o)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<Viewer> viewers(size_t(o.viewers));
    // Several epoll threads from a few hundred viewers on: a frame reaches all viewers of a camera
    // at once, and one thread taking them in turn would add its own delay to the later ones.
    std::vector<ShardResult> results(size_t(o.threads));
    std::vector<std::thread> threads;
    const int64_t start = nowUs();
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { runShard(o, viewers, t, start, results[t]); });
    for (auto& th : threads) th.join();
    int connected = 0, playingAtStart = 0;
    for (const auto& r : results) {
        connected += r.connected;
        playingAtStart += r.playingAtStart;
    }
    uint64_t bytes = 0, packets = 0, gaps = 0;
    int playing = 0, failed = 0;
    std::vector<int64_t> added;
    for (auto& v : viewers) {
        playing += v.state == State::Streaming;
        failed += v.state == State::Failed;
        bytes += v.bytes;
        for (auto& c : v.ch) {
            packets += c.packets;
            gaps += c.gaps;
        }
        for (int64_t d : v.delays) added.push_back(d - v.minDelay);
        if (v.fd >= 0) close(v.fd);
        if (v.postFd >= 0) close(v.postFd);
        if (v.udpFd >= 0) close(v.udpFd);
        if (v.rtcpFd >= 0) close(v.rtcpFd);
    }
    std::sort(added.begin(), added.end());
    const auto pct = [&](double q) -> double {
        if (added.empty()) return -1;
        return double(added[std::min(added.size() - 1, size_t(q * double(added.size())))]) / 1000.0;
    };
    printf("{\"viewers\":%d,\"connected\":%d,\"playing_at_start\":%d,\"playing_at_end\":%d,\"failed\":%d,"
           "\"seconds\":%.1f,\"bytes\":%llu,\"mbits\":%.1f,\"packets\":%llu,\"gaps\":%llu,\"loss_pct\":%.4f,"
           "\"delay_p50_ms\":%.2f,\"delay_p99_ms\":%.2f,\"frames\":%zu}\n",
           o.viewers, connected, playingAtStart, playing, failed, o.seconds, (unsigned long long)bytes,
           double(bytes) * 8 / o.seconds / 1e6, (unsigned long long)packets, (unsigned long long)gaps,
           packets + gaps ? 100.0 * double(gaps) / double(packets + gaps) : 0.0, pct(0.5), pct(0.99),
           added.size());
    return playing == o.viewers ? 0 : 1;
}

// A listening TCP socket on 127.0.0.1:port, or -1 (reported) when the port cannot be had.
int listenLoopback(int port)
{
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1024) != 0) {
        perror("bind");
        close(ls);
        return -1;
    }
    return ls;
}

// Paced source: every 40 ms one frame of rate/25 bytes as 1400-byte RTP packets on channel 0.
int runServer(int port, double mbits)
{
    signal(SIGPIPE, SIG_IGN);
    const int ls = listenLoopback(port);
    if (ls < 0) return 1;
    fcntl(ls, F_SETFL, O_NONBLOCK);
    struct Client {
        int fd;
        int64_t start;
        uint16_t seq;
        std::string pending;
    };
    std::vector<Client> clients;
    const size_t frameBytes = size_t(mbits * 1e6 / 8 / 25);
    std::vector<uint8_t> frame;
    int64_t nextTick = nowUs();
    uint64_t tick = 0;
    while (true) {
        for (int fd; (fd = accept(ls, nullptr, nullptr)) >= 0;) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
            clients.push_back({fd, nowUs(), 1, {}});
        }
        const int64_t now = nowUs();
        const bool tickDue = now >= nextTick;
        if (tickDue) {
            nextTick += 40000;
            ++tick;
        }
        for (auto it = clients.begin(); it != clients.end();) {
            Client& c = *it;
            if (tickDue) {
                const uint32_t ts = uint32_t((now - c.start) / 1000 * 90);
                for (size_t sent = 0; sent < frameBytes;) {
                    const size_t piece = std::min<size_t>(1400, frameBytes - sent);
                    uint8_t h[16] = {'$',
                                     0,
                                     uint8_t((piece + 12) >> 8),
                                     uint8_t(piece + 12),
                                     0x80,
                                     uint8_t(96 | (sent + piece == frameBytes ? 0x80 : 0)),
                                     uint8_t(c.seq >> 8),
                                     uint8_t(c.seq),
                                     uint8_t(ts >> 24),
                                     uint8_t(ts >> 16),
                                     uint8_t(ts >> 8),
                                     uint8_t(ts),
                                     0,
                                     0,
                                     0,
                                     1};
                    c.seq++;
                    c.pending.append(reinterpret_cast<char*>(h), 16);
                    c.pending.append(piece, char(tick));
                    sent += piece;
                }
            }
            // Whatever the socket did not take is retried on every pass, not only at the next frame.
            if (!c.pending.empty()) {
                const ssize_t n = send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) {
                    close(c.fd);
                    it = clients.erase(it);
                    continue;
                }
                if (n > 0) c.pending.erase(0, size_t(n));
            }
            if (c.pending.size() > (8u << 20)) {  // a viewer that stopped reading
                close(c.fd);
                it = clients.erase(it);
                continue;
            }
            ++it;
        }
        if (!tickDue) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// A plain copy relay with socat's shape, for the floor where socat is not installed: one
// process per connection (fork), poll on both ends, 8 KiB reads, TCP_NODELAY on both sides.
void copyBoth(int a, int b)
{
    char buf[8192];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (poll(p, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0 || !sendAll(p[1 - i].fd, std::string_view(buf, size_t(n)))) return;
        }
    }
}

int runRelay(int port, int targetPort)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);  // children are reaped by the system
    const int ls = listenLoopback(port);
    if (ls < 0) return 1;
    for (;;) {
        const int c = accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        if (fork() == 0) {
            close(ls);
            const int up = socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(targetPort));
            if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                copyBoth(c, up);
            }
            _exit(0);
        }
        close(c);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string_view(argv[1]) == "relay") return runRelay(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 4 && std::string_view(argv[1]) == "serve") return runServer(atoi(argv[2]), atof(argv[3]));
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (argc >= 5 && (mode == "play" || mode == "raw" || mode == "tunnel" || mode == "udp")) {
        Options o;
        o.udp = mode == "udp";
        o.raw = mode == "raw";
        o.tunnel = mode == "tunnel";
        if (o.raw) {
            std::string hp = argv[2];
            const size_t c = hp.rfind(':');
            o.rawHost = hp.substr(0, c);
            o.rawPort = atoi(hp.c_str() + c + 1);
        } else if (!parseUrl(argv[2], o.url)) {
            fprintf(stderr, "bad URL\n");
            return 2;
        }
        o.viewers = atoi(argv[3]);
        o.seconds = atof(argv[4]);
        if (argc >= 6) o.warmup = atof(argv[5]);
        if (argc >= 7) o.staggerMs = std::max(0.0, atof(argv[6]));
        o.threads = argc >= 8 ? atoi(argv[7]) : std::clamp(o.viewers / 250, 1, 8);
        o.threads = std::clamp(o.threads, 1, std::max(1, o.viewers));
        return runViewers(o);
    }
    fprintf(stderr, "usage: rtsp-bench play rtsp://user:pass@host:port/name N SECONDS\n"
                    "                  [WARMUP [STAGGER_MS [THREADS]]]\n"
                    "       rtsp-bench tunnel rtsp://user:pass@host:port/name N SECONDS [...]\n"
                    "       rtsp-bench udp rtsp://user:pass@host:port/name N SECONDS [...]\n"
                    "       rtsp-bench raw HOST:PORT N SECONDS [...]\n"
                    "       rtsp-bench serve PORT MBITS\n"
                    "       rtsp-bench relay PORT TARGET_PORT\n");
    return 2;
}
