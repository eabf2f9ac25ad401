#pragma once
// Stateless nonces: the issue time in hex followed by an HMAC of that time and the client's
// address under a secret made at start-up, so no table grows with clients.
#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qturn {

class NonceMaker {
public:
    static constexpr int64_t kLifetimeSeconds = 600;
    NonceMaker();
    std::string make(const asio::ip::address& client, int64_t now) const;
    // False for a nonce this server did not issue to this address, or one that has expired.
    bool valid(std::string_view nonce, const asio::ip::address& client, int64_t now) const;

private:
    std::string mac(std::string_view timeHex, const asio::ip::address& client) const;
    std::array<uint8_t, 32> secret_{};
};

}  // namespace qturn
