#pragma once
// Hashes of the STUN long-term credential mechanism and FINGERPRINT (RFC 5389).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qturn {

using Key = std::array<uint8_t, 16>;  // MD5(user:realm:password)
using Sha1Digest = std::array<uint8_t, 20>;

Key md5Key(std::string_view user, std::string_view realm, std::string_view password);
Sha1Digest hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Compares in time independent of where the bytes differ; false for different sizes.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
// CRC-32 of data XOR 0x5354554e.
uint32_t stunCrc(std::span<const uint8_t> data);
void randomBytes(std::span<uint8_t> out);

}  // namespace qturn
