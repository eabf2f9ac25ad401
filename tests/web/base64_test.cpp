#include "web/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648 section 10.
constexpr Vector kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays)
{
    for (const auto& v : kRfcVectors) {
        EXPECT_EQ(base64_encode(std::string_view(v.plain)), v.encoded) << v.plain;
        const auto d = base64_decode(std::string_view(v.encoded));
        ASSERT_TRUE(d.has_value()) << v.encoded;
        EXPECT_EQ(*d, v.plain);
    }
}

TEST(Base64, EncoderUsesCallerBufferOnlyWhenLargeEnough)
{
    const auto* src = reinterpret_cast<const unsigned char*>("foob");
    char exact[9];
    size_t n = 0;
    char* r = base64_encode(src, 4, &n, exact, sizeof exact);
    EXPECT_EQ(r, exact);
    EXPECT_EQ(n, 8u);
    EXPECT_STREQ(exact, "Zm9vYg==");

    char small[8];  // no room for the terminating zero
    r = base64_encode(src, 4, &n, small, sizeof small);
    ASSERT_NE(r, small);
    std::unique_ptr<char[]> owned(r);
    EXPECT_STREQ(r, "Zm9vYg==");
}

TEST(Base64, DecoderTerminatesAndHandlesBinary)
{
    const unsigned char bin[] = {0x00, 0xff, 0x10, 0x80, 0x7f};
    const std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(bin), 5));
    unsigned char out[6];
    out[5] = 0x55;
    size_t n = 0;
    unsigned char* r = base64_decode(text.data(), text.size(), &n, out, sizeof out);
    ASSERT_EQ(r, out);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(0, memcmp(out, bin, 5));
    EXPECT_EQ(out[5], 0);  // zero written after the output
}

TEST(Base64, MalformedTextIsRejected)
{
    for (const char* bad : {"Zm9", "Zm9vY", "Zm=v", "Z===", "Zm9v\n", "Zm 9", "Zm9v!A==", "====", "Zg=A"}) {
        size_t n = 99;
        unsigned char out[16];
        EXPECT_EQ(base64_decode(bad, strlen(bad), &n, out, sizeof out), nullptr) << bad;
        EXPECT_EQ(n, 0u) << bad;
    }
}

}  // namespace
