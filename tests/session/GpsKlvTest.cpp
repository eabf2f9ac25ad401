/*
 * Checks GPSStrToKLV by comparing its output byte for byte with packets assembled here
 * independently. encode runs the converter and trims the buffer to the returned length, so an
 * empty vector stands for a return of 0. packet builds the expected bytes from tags and texts,
 * which lets the table of sentences hold readable items.
 */
#include "session/GpsKlv.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x03, 0x01, 0x01, 0x0E, 0xFF, 'q', 'u', 'o', 'r', '0', '1'};

Bytes encode(std::string_view sentence, uint8_t ccuid)
{
    std::array<uint8_t, kKlvMaxLen> out{};
    const int n = GPSStrToKLV(sentence, ccuid, out);
    return Bytes(out.begin(), out.begin() + n);
}

// An item is a big-endian 16-bit tag, one length byte and the text, so text must stay within 255
// bytes.
void appendItem(Bytes& b, uint16_t tag, std::string_view text)
{
    b.push_back(uint8_t(tag >> 8));
    b.push_back(uint8_t(tag));
    b.push_back(uint8_t(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

Bytes packet(uint8_t ccuid, std::initializer_list<std::pair<uint16_t, std::string_view>> items)
{
    Bytes value;
    const char c = char(ccuid);
    // Tag 0 holds the CCUID as one raw byte and comes first; the other items must be passed in the
    // converter's output order, since packets are compared whole.
    appendItem(value, 0, std::string_view(&c, 1));
    for (auto& [tag, text] : items) appendItem(value, tag, text);
    Bytes b = kKey;
    // In BER, 0x82 says that two length bytes follow, so the value starts at offset 16 + 1 + 2 =
    // 19.
    b.push_back(0x82);
    b.push_back(uint8_t(value.size() >> 8));
    b.push_back(uint8_t(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

TEST(GpsKlv, RmcSentenceGivesTheFullItemSet)
{
    const Bytes klv = encode("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", 7);
    ASSERT_EQ(klv.size(), 68u);
    // Items cost 3 bytes plus text: 4 (CCUID) + 9 (date) + 9 (time) + 13 + 14 (positions) = 49,
    // and 19 bytes in front give 68.
    EXPECT_EQ(klv[17] << 8 | klv[18], 49);
    EXPECT_EQ(klv, packet(7, {{1, "230394"}, {2, "123519"}, {3, "4807.038,N"}, {4, "01131.000,E"}}));
}

TEST(GpsKlv, SentenceKinds)
{
    struct Case {
        const char* name;
        std::string sentence;
        Bytes expected;  // empty: no packet
    };
    const Case cases[] = {
        {"GGA has no date", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
         packet(200, {{2, "123519"}, {3, "4807.038,N"}, {4, "01131.000,E"}})},
        {"start marker carries the CCUID only", std::string(kGpsStartSentence), packet(200, {})},
        {"empty fields are left out", "$GPRMC,,V,,,,,,,,,,", packet(200, {})},
        {"hemisphere without position still travels", "$GPRMC,,V,,S,,,,,,,,", packet(200, {{3, ",S"}})},
        {"ten fields are not enough", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394", {}},
        {"other sentences are not converted", "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39", {}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.sentence, 200), c.expected);
    }
}

TEST(GpsKlv, LongSentencesAreCutAndStayInTheBuffer)
{
    // A position field long enough that the sentence exceeds the 255-character cut.
    std::string lat(300, '1');
    const std::string s = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W," + lat;
    // The cut falls in the trailing run of ones, behind the fields that become items, so the size
    // is that of the plain sentence.
    EXPECT_EQ(encode(s, 1).size(), 68u);

    const std::string hugeField = "$GPGGA,1," + std::string(400, '2') + ",N,3,E,1,08,0.9,545.4,M,46.9,M,,";
    const Bytes klv = encode(hugeField, 1);  // cut inside the latitude: too few fields remain
    EXPECT_TRUE(klv.empty());

    std::array<uint8_t, 20> tiny{};
    // Even a packet with just the CCUID takes 19 + 4 = 23 bytes, more than the 20 offered.
    EXPECT_EQ(GPSStrToKLV(std::string(kGpsStartSentence), 1, tiny), 0);
}

}  // namespace
