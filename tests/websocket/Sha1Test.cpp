// SHA-1 and the WebSocket accept key built on it (also run against the Windows build,
// where the digest comes from the system's crypto provider).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "websocket/sha1.h"
#include "websocket/webSocket.h"

namespace {

std::string hex(const unsigned char* d, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

std::string sha1Hex(const std::string& s)
{
    unsigned char d[SHA1_DIGEST_SIZE];
    SHA1(s.data(), static_cast<unsigned long>(s.size()), d);
    return hex(d, sizeof d);
}

}  // namespace

TEST(Sha1, KnownDigests)
{
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes: the padding needs a second block.
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(AcceptKey, RfcSampleAndLimits)
{
    EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(ws::keyIsValid("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_EQ(ws::acceptKey(std::string(44, 'A')), "");
    for (const char* bad :
         {"", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZXg=", "dGhlIHNhbXBsZSBub25j!Q=="})
        EXPECT_FALSE(ws::keyIsValid(bad)) << bad;
}
