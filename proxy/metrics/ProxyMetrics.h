// What QProxy counts for its metrics listener. Call sites bump these with one line; the
// hot path (media to viewers) only adds to relaxed atomics, and not at all while the
// listener is off.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/CameraTable.h"
#include "metrics/Counter.h"

namespace metrics {

// What a client connection turned out to be (New until its first request says).
enum class Conn : uint8_t { New, Rtsp, Web, Onvif, WebSocket, Tunnel, Console, Count };
// How a viewer receives media: RTSP interleaved (tcp) or over UDP, a WebSocket player, RTSP
// over HTTP, or one of the proxy's own converters (an RTSP client of 127.5.0.x).
enum class Transport : uint8_t { Tcp, Udp, WebSocket, Tunnel, Converter, Count };
// The first answer a link to a streaming server got: the server's verdict, or no connection.
enum class Link : uint8_t { Authenticated, Refused, NotFound, Unavailable, Error, ConnectFailed, Count };
// Why a viewer's session ended.
enum class End : uint8_t { ViewerLeft, Timeout, SendFailure, UpstreamClosed, Count };
// Requests answered with a refusal, or not answered at all (quicksand).
enum class Refused : uint8_t { BadRequest, Unauthorized, Forbidden, NotFound, Quicksand, Count };
// ONVIF requests by service and result.
enum class OnvifGroup : uint8_t { Device, Media, Ptz, Imaging, Other, Count };
enum class OnvifResult : uint8_t { Ok, Fault, Count };

template <typename E> constexpr size_t count()
{
    return size_t(E::Count);
}

std::string_view name(Conn);
std::string_view name(Transport);
std::string_view name(Link);
std::string_view name(End);
std::string_view name(Refused);
std::string_view name(OnvifGroup);
std::string_view name(OnvifResult);

struct ProxyCounters {
    Gauge connections[count<Conn>()];
    Gauge viewers[count<Transport>()];
    Counter viewersStarted[count<Transport>()];
    ShardedCounter bytes[count<Transport>()];  // the media path's counters
    ShardedCounter packets[count<Transport>()];
    Gauge linksOpen;
    Counter linksOpened[count<Link>()];
    Counter sessionsEnded[count<End>()];
    Counter refused[count<Refused>()];
    Counter onvif[count<OnvifGroup>()][count<OnvifResult>()];
    Counter discoveryReplies;
    Gauge convertersRunning;
    Counter convertersStarted;
    Counter convertersFailed;
};

extern ProxyCounters proxy;
extern CameraTable cameras;
// Off until the listener starts: the media path then counts nothing.
extern std::atomic<bool> enabled;

inline bool on()
{
    return enabled.load(std::memory_order_relaxed);
}

// Media sent to one viewer (one batch of packets).
inline void sent(Transport t, size_t bytes, size_t packets)
{
    if (!on()) return;
    proxy.bytes[size_t(t)].add(bytes);
    proxy.packets[size_t(t)].add(packets);
}
inline void bump(Counter& c)
{
    if (on()) c.add();
}

// The kind a connection counts under; moves between kinds as its requests show what it is.
class ConnectionKind {
public:
    ConnectionKind() { proxy.connections[size_t(kind_)].add(); }
    ~ConnectionKind() { proxy.connections[size_t(kind_)].sub(); }
    ConnectionKind(const ConnectionKind&) = delete;
    ConnectionKind& operator=(const ConnectionKind&) = delete;
    void set(Conn k)
    {
        if (k == kind_) return;
        proxy.connections[size_t(kind_)].sub();
        proxy.connections[size_t(k)].add();
        kind_ = k;
    }
    Conn get() const { return kind_; }

private:
    Conn kind_ = Conn::New;
};

// A session's viewer: counted per camera and transport from play() until the session ends,
// which also counts why it ended (the first reason given wins).
class Viewer {
public:
    Viewer() = default;
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    void play(std::string_view server, std::string_view camera, Transport t);
    bool playing() const { return row_ != kNotPlaying; }
    // Read by the upstream thread while the client's thread may start playing.
    Transport transport() const { return transport_.load(std::memory_order_relaxed); }
    void sent(size_t bytes, size_t packets) const { metrics::sent(transport(), bytes, packets); }
    void ending(End why)
    {
        uint8_t none = kNoReason;
        reason_.compare_exchange_strong(none, uint8_t(why));
    }
    // The RTSP transport of the viewer, given the client port of its first set-up track.
    Transport rtspTransport(int32_t clientPort) const
    {
        if (tunnelled) return Transport::Tunnel;
        if (converter) return Transport::Converter;
        return clientPort > 0 ? Transport::Udp : Transport::Tcp;
    }
    // Set before play(): the connection carries RTSP over HTTP; it came in on the address the
    // proxy's own converters use (127.5.0.x).
    bool tunnelled = false;
    bool converter = false;

private:
    static constexpr int kNotPlaying = -2;
    static constexpr uint8_t kNoReason = 0xFF;
    int row_ = kNotPlaying;
    std::atomic<Transport> transport_{Transport::Tcp};
    std::atomic<uint8_t> reason_{kNoReason};
};

// The verdict a streaming server's error code stands for on a new link.
Link linkError(int code);
// Counts a status reply when it is one of the refusals listed in Refused.
void refusedStatus(int status);
// An ONVIF answer: the service from the request path, the result from the HTTP status.
void onvifAnswered(std::string_view service, std::string_view status);

// The exposition of everything above, the process figures and the extra figures given.
std::string renderProxy(const std::string& extraFamilies);

}  // namespace metrics
