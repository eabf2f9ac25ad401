#pragma once
// State the connections of one server share. Everything here is used on the server's single
// I/O thread, except the allocation counter, which the main thread reads at exit.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Nonce.h"
#include "StunCrypto.h"
#include "TurnStats.h"

namespace qturn {

using SteadyTime = std::chrono::steady_clock::time_point;

// Library log levels, the same numbers as the program's logger.
enum LogLevel { LogTrace = 0, LogDebug = 1, LogInfo = 2, LogWarn = 3, LogError = 4 };
using LogFn = std::function<void(int level, std::string_view text)>;

// Long-term credentials: `lookup` gives the key of a user (nullopt for an unknown one);
// `report` tells the outcome once MESSAGE-INTEGRITY has been checked (or the user was unknown).
struct AuthHandler {
    std::function<std::optional<Key>(std::string_view user, std::string_view realm,
                                     const asio::ip::address& client)>
        lookup;
    std::function<void(std::string_view user, std::string_view realm, const asio::ip::address& client,
                       bool ok)>
        report;
};

class ClientLink;

// A port held for a later Allocate with RESERVATION-TOKEN (EVEN-PORT with the R bit).
struct Reservation {
    asio::ip::udp::socket socket;
    SteadyTime expires;
};

struct TurnContext {
    explicit TurnContext(asio::io_context& io) : io(io) {}

    asio::io_context& io;
    std::string realm;
    AuthHandler auth;
    LogFn log = [](int, std::string_view) {};
    NonceMaker nonces;
    int userQuota = 1000;
    int maxAllocations = 1000;

    std::atomic<int> allocations{0};
    std::map<std::string, int, std::less<>> perUser;
    std::map<uint64_t, Reservation> reservations;
    std::unordered_map<ClientLink*, std::weak_ptr<ClientLink>> links;

    // Receive buffers shared by every relay socket (the loop drains one socket at a time):
    // kRelayBatch datagrams of up to 64 KiB per recvmmsg call.
    static constexpr size_t kRelayBatch = 16, kRelaySlot = 65536;
    std::vector<uint8_t> relayBuffer = std::vector<uint8_t>(kRelayBatch * kRelaySlot);
    uint64_t nextIndicationId = 1;
    TurnStats stats;

    void logf(int level, std::string_view text) const { log(level, text); }
};

}  // namespace qturn
