// The metrics listener: a thread of its own that answers GET /metrics with the exposition and
// GET /healthz with 200 or 503, one short connection at a time. It binds loopback unless told
// otherwise, since camera and user-facing names end up in the labels.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace metrics {

struct ListenAddress {
    std::string host = "127.0.0.1";
    std::string port;
};
// "host:port", "[v6]:port", ":port" or "port"; false when no port can be read.
bool parseListenAddress(std::string_view text, ListenAddress& out);

class MetricsServer {
public:
    using Render = std::function<std::string()>;
    using Healthy = std::function<bool()>;
    MetricsServer(Render render, Healthy healthy) : render_(std::move(render)), healthy_(std::move(healthy))
    {
    }
    ~MetricsServer() { stop(); }
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and starts serving; false (error says why) when the address cannot be bound.
    bool start(const ListenAddress& where, std::string& error);
    void stop();
    int port() const { return port_; }

    // The whole HTTP answer to one request text (exposed for tests).
    std::string answer(std::string_view request) const;

private:
    void serve();
    Render render_;
    Healthy healthy_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace metrics
