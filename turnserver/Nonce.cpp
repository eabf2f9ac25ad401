/*
 * Issues and checks nonces without storing them. make writes the time as eight hex digits and
 * appends 24 digits from mac; valid recomputes that part for the given address and then checks the
 * age. Each NonceMaker draws its own random secret, so nonces from an earlier run no longer
 * verify.
 */
#include "Nonce.h"

#include <cstdio>

#include "StunCrypto.h"

namespace qturn {

NonceMaker::NonceMaker()
{
    randomBytes(secret_);
}

std::string NonceMaker::mac(std::string_view timeHex, const asio::ip::address& client) const
{
    std::string data(timeHex);
    if (client.is_v4()) {
        const auto b = client.to_v4().to_bytes();
        data.append(b.begin(), b.end());
    } else {
        const auto b = client.to_v6().to_bytes();
        data.append(b.begin(), b.end());
    }
    const Sha1Digest d = hmacSha1(secret_, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    std::string hex;
    char two[3];
    // Twelve of the 20 digest bytes are kept, which gives 24 digits and a nonce of 32 characters.
    for (size_t i = 0; i < 12; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

std::string NonceMaker::make(const asio::ip::address& client, int64_t now) const
{
    char t[9];
    std::snprintf(t, sizeof t, "%08x", static_cast<uint32_t>(now));
    return std::string(t) + mac(t, client);
}

bool NonceMaker::valid(std::string_view nonce, const asio::ip::address& client, int64_t now) const
{
    if (nonce.size() != 32) return false;
    const std::string_view t = nonce.substr(0, 8);
    uint32_t issued = 0;
    for (char c : t) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        issued = issued << 4 | uint32_t(v);
    }
    const std::string expect = mac(t, client);
    const std::string_view got = nonce.substr(8);
    if (!constantTimeEqual({reinterpret_cast<const uint8_t*>(expect.data()), expect.size()},
                           {reinterpret_cast<const uint8_t*>(got.data()), got.size()}))
        return false;
    const int64_t age = now - int64_t(issued);
    // The 60 seconds below zero tolerate a clock that was set back slightly. A nonce issued at
    // 1000 is accepted from 940 to 1600, both included.
    return age >= -60 && age <= kLifetimeSeconds;
}

}  // namespace qturn
