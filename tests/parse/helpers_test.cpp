/*
 * Fixes the exact character sets, decoding rules and buffer limits of the parser's small text
 * functions by calling them directly on literal strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse/rtsp_parser.h"

namespace {

TEST(CharRules, AllowedSetIsExactly)
{
    std::string allowed;
    // Code 0 is skipped because it ends a C string. Going upwards makes the collected set come out
    // in ASCII order, as the expected string is written.
    for (int c = 1; c < 256; ++c)
        if (isAllowedChar(static_cast<char>(c))) allowed += static_cast<char>(c);
    EXPECT_EQ(allowed, "-./0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ`abcdefghijklmnopqrstuvwxyz");
}

TEST(CharRules, SafetyCheckCutsAtFirstDisallowed)
{
    char a[] = "host-1.example:80 rest";
    SafetyCheck(a, "");
    EXPECT_STREQ(a, "host-1.example:80");
    char b[] = "a_b=c;d";
    // The second argument adds characters to the allowed set for this call; null, as used below,
    // adds none.
    SafetyCheck(b, "_=");
    EXPECT_STREQ(b, "a_b=c");
    char c[] = "ok\xc3\xa9";
    SafetyCheck(c, nullptr);
    EXPECT_STREQ(c, "ok");
}

TEST(CharRules, LenientHexDigits)
{
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(lenientHexDigit(digits[i]), values[i]) << digits[i];
    EXPECT_EQ(percentDecode("a%2fb%2Fc%"), "a/b/c%");
    // Letters that are not hex digits are still decoded, so the expected byte is computed with the
    // same digit function.
    EXPECT_EQ(percentDecode("%zz"),
              std::string(1, static_cast<char>(lenientHexDigit('z') * 16 + lenientHexDigit('z'))));
    EXPECT_EQ(percentDecode("x%\xc3\xa9y"), "x%\xc3\xa9y");  // bytes of 128 and above stop decoding
}

TEST(HeaderLines, GetParameterForms)
{
    const char text[] = "SETUP x RTSP/1.0\ncseq: 42\nTransport: RTP/AVP/TCP\nLong: 0123456789\nLast: novalue";
    // "RTP/AVP/TCP" has 11 characters and needs 12 bytes with its terminator, so this buffer is
    // one too short and the next one just fits.
    char out[11];
    EXPECT_EQ(RTSP_GetParamInt(text, "CSeq:"), 42);
    EXPECT_EQ(RTSP_GetParamInt(text, "Missing:"), -1);
    out[0] = 'x';
    EXPECT_EQ(RTSP_GetParameter(text, "transport: ", out, sizeof out), nullptr);  // 11 characters do not fit
    EXPECT_STREQ(out, "");
    char big[12];
    EXPECT_STREQ(RTSP_GetParameter(text, "transport: ", big, sizeof big), "RTP/AVP/TCP");
    EXPECT_EQ(RTSP_GetParameter(text, "Last: ", big, sizeof big), nullptr);  // no line end
    // Without an output buffer the result points into the text itself, and a missing line end is
    // accepted.
    const char* inside = RTSP_GetParameter(text, "Last: ", nullptr, 0);
    ASSERT_NE(inside, nullptr);
    EXPECT_STREQ(inside, "novalue");
    EXPECT_EQ(RTSP_GetParameter(text, "SETUP", big, sizeof big), nullptr);  // the request line never matches
    EXPECT_EQ(strcount("a,b,,c", ','), 3);
}

}  // namespace
