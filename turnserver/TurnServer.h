#pragma once
// The TURN server: listeners (TCP, TLS) with their relay address, the authentication callback,
// a logger, and one I/O thread that serves every connection and relay socket.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TurnContext.h"

namespace qturn {

struct TurnOptions {
    std::string realm;
    AuthHandler auth;
    LogFn log;
    int userQuota = 0;       // allocations per user; 0 = the global cap
    int maxAllocations = 0;  // 0 = from the descriptor limit
};

class TurnServer {
public:
    TurnServer();
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    // Each returns an error text, empty on success. Port 0 binds an ephemeral port (tests).
    std::string listenTcp(uint16_t port, const asio::ip::address& relayIp);
    std::string loadTlsKeyPair(const std::string& certFile, const std::string& keyFile);
    std::string listenTls(uint16_t port, const asio::ip::address& relayIp);
    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t tlsPort() const { return tlsPort_; }

    std::string start(TurnOptions options);
    int activeAllocations() const { return ctx_.allocations.load(); }
    const TurnStats& stats() const { return ctx_.stats; }
    // Closes listeners, connections and allocations; waits at most about 5 s for the thread.
    std::string close();

private:
    struct Listener;
    void accept(Listener& l);
    void housekeeping();

    std::unique_ptr<asio::io_context> io_;  // destroyed first in ~TurnServer: its handlers use ctx_
    TurnContext ctx_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::shared_ptr<void> tls_;  // asio::ssl::context when the build has TLS
    std::unique_ptr<asio::steady_timer> housekeeping_;
    std::thread thread_;
    uint16_t tcpPort_ = 0, tlsPort_ = 0;
    bool started_ = false, closed_ = false;
};

// Largest number of allocations the descriptor limit allows (raising the soft limit first).
int allocationCapacity();

}  // namespace qturn
