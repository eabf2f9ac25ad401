#pragma once
// One relayed transport address (RFC 5766 5): its UDP socket, lifetime, permissions and
// channel bindings. Owned by the TurnSession of the client connection that made it.
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "StunMessage.h"
#include "TurnContext.h"

namespace qturn {

class TurnSession;

class Allocation : public std::enable_shared_from_this<Allocation> {
public:
    static constexpr int kDefaultLifetime = 600, kMaxLifetime = 3600;
    static constexpr int kPermissionLifetime = 300, kChannelLifetime = 600;

    Allocation(TurnContext& ctx, TurnSession& owner, asio::ip::udp::socket socket, Endpoint relayed,
               std::string user, bool secure = false);
    ~Allocation();
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    void start(int lifetimeSeconds);
    void refresh(int lifetimeSeconds);
    // Closes the relay socket and forgets the owner; idempotent.
    void close();

    const Endpoint& relayed() const { return relayed_; }
    const std::string& user() const { return user_; }
    bool dontFragment(bool on);

    void permit(const asio::ip::address& peer, SteadyTime now);
    bool permitted(const asio::ip::address& peer, SteadyTime now) const;
    // False when the channel is bound to another peer or the peer to another channel.
    bool bindChannel(uint16_t channel, const Endpoint& peer, SteadyTime now);
    const Endpoint* channelPeer(uint16_t channel, SteadyTime now) const;
    uint16_t channelOf(const Endpoint& peer, SteadyTime now) const;

    void sendToPeer(const Endpoint& peer, std::span<const uint8_t> data);

private:
    struct Permission {
        asio::ip::address peer;
        SteadyTime expires;
    };
    struct Channel {
        uint16_t number;
        Endpoint peer;
        SteadyTime expires;
    };

    void waitReadable();
    void drain();
    void armTimer(int seconds);

    TurnContext& ctx_;
    TurnSession* owner_;
    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;
    Endpoint relayed_;
    std::string user_;
    int transport_;  // TurnStats::Transport of the client's connection
    std::vector<Permission> permissions_;
    std::vector<Channel> channels_;
    bool closed_ = false;
};

int grantedLifetime(uint32_t requested);

}  // namespace qturn
