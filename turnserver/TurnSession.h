#pragma once
// The TURN side of one client connection: frames the byte stream, answers STUN/TURN requests
// with long-term authentication, and relays between the client and its allocation's peers.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Allocation.h"
#include "ClientLink.h"
#include "StunMessage.h"
#include "TurnContext.h"

namespace qturn {

class TurnSession {
public:
    static constexpr size_t kMaxUsername = 513, kMaxRealm = 763, kMaxNonce = 763;

    TurnSession(TurnContext& ctx, ClientLink& link, Endpoint client, asio::ip::address relayIp);
    ~TurnSession();
    TurnSession(const TurnSession&) = delete;
    TurnSession& operator=(const TurnSession&) = delete;

    // Handles every whole frame at the start of the buffered bytes; returns how many bytes were
    // used, or nullopt when the stream is not STUN/ChannelData (the connection must close).
    std::optional<size_t> consume(std::span<const uint8_t> buffered);
    void handleStun(std::span<const uint8_t> bytes);
    void handleChannelData(uint16_t channel, std::span<const uint8_t> data);

    // From the allocation: a datagram from a permitted peer (channel 0 when none is bound).
    void deliverFromPeer(const Endpoint& peer, std::span<const uint8_t> data, uint16_t channel);
    void allocationEnded();
    bool hasAllocation() const { return allocation_ != nullptr; }
    void close();

private:
    void handleRequest(const StunMessage& req);
    void handleSend(const StunMessage& ind);
    std::optional<Key> authenticate(const StunMessage& req, std::string& user);
    bool rejectUnknown(const StunMessage& req, const Key* key);
    void onAllocate(const StunMessage& req, const Key& key, const std::string& user);
    void onRefresh(const StunMessage& req, const Key& key);
    void onCreatePermission(const StunMessage& req, const Key& key);
    void onChannelBind(const StunMessage& req, const Key& key);
    std::optional<asio::ip::udp::socket> openRelaySocket(bool even, bool reserveNext, uint64_t& token);

    StunBuilder success(const StunMessage& req) const;
    StunBuilder failure(const StunMessage& req, int code) const;
    void send(StunBuilder& b, const StunMessage& req, const Key* key);
    void fail(const StunMessage& req, int code, const Key* key);
    void challenge(const StunMessage& req, int code);
    int peerCheck(const Endpoint& peer) const;  // 0, 403 or 443

    TurnContext& ctx_;
    ClientLink& link_;
    Endpoint client_;
    asio::ip::address relayIp_;
    bool allowLoopback_;
    std::shared_ptr<Allocation> allocation_;
    bool closed_ = false;
};

}  // namespace qturn
