/*
 * Wraps OpenSSL and zlib to provide the hashes, checksum, comparison and random bytes for STUN
 * credentials and messages.
 */
#include "StunCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <random>
#include <string>

namespace qturn {

Key md5Key(std::string_view user, std::string_view realm, std::string_view password)
{
    std::string text;
    // The two extra bytes are for the colons.
    text.reserve(user.size() + realm.size() + password.size() + 2);
    text.append(user).append(":").append(realm).append(":").append(password);
    Key key{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
    return key;
}

Sha1Digest hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data)
{
    Sha1Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

uint32_t stunCrc(std::span<const uint8_t> data)
{
    // The inner call with Z_NULL returns zlib's starting value for a checksum.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
    return static_cast<uint32_t>(crc) ^ 0x5354554eu;
}

void randomBytes(std::span<uint8_t> out)
{
    // RAND_bytes returns 1 only on success; after any other result the fallback below overwrites
    // the whole span.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
    std::random_device rd;  // only if OpenSSL's generator is unavailable
    for (auto& b : out) b = static_cast<uint8_t>(rd());
}

}  // namespace qturn
