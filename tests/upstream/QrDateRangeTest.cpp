/*
 * Checks how short date texts and recording file names turn into exact times. The range tests pass
 * in a fixed "now", so the expected strings do not depend on the clock. A range is 28 digits,
 * start then end, each as day, month, year, hour, minute, second; the number of typed digits
 * decides how wide it is.
 */
#include <gtest/gtest.h>

#include "upstream/QrDateRange.h"

namespace {

std::tm at(int year, int month, int day, int hour, int minute)
{
    // tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

}  // namespace

// Two digits are an hour of today, so G14 gives 14:00 to 15:00. Four or six digits are a start
// time that runs for an hour: R0930 ends at 10:30:00.
TEST(FillDRange, Table)
{
    const std::tm now = at(2026, 12, 14, 15, 7);
    struct Case {
        const char* text;
        int mode;
        const char* range;
    } cases[] = {
        {"G13122026", 5, "1312202600000013122026235959"},
        {"R1312202609", 3, "1312202609000013122026095959"},
        {"G14", 5, "1412202614000014122026150000"},
        {"R0930", 3, "1412202609300014122026103000"},
        {"093015", 3, "1412202609301514122026103015"},
        {"R", 3, "1412202614070014122026235959"},         // default: the last hour
        {"G1234567", 5, "1412202600000014122026235959"},  // 7 characters: today
        {"G0102202600000001022026235959", 5, "0102202600000001022026235959"},
        {"13122026123456789", 3, "1312202612000013122026125959"},  // long text cut to 10
    };
    for (const auto& c : cases) {
        char out[qr::DRANGE_LEN + 1];
        EXPECT_EQ(qr::FillDRange(c.text, out, now), c.mode) << c.text;
        EXPECT_STREQ(out, c.range) << c.text;
    }
}

TEST(FillDRange, DefaultAtMidnightStartsAtZero)
{
    // An hour before 00:30 would fall on yesterday, so the start is 00:00:00 of today instead.
    char out[qr::DRANGE_LEN + 1];
    qr::FillDRange("R", out, at(2026, 1, 2, 0, 30));
    EXPECT_STREQ(out, "0201202600000002012026235959");
}

TEST(FillDRange, HugeTimeStaysInField)
{
    char out[qr::DRANGE_LEN + 1];
    // Hour 99 plus one is 100, whose third digit would shift the later fields and overrun out.
    qr::FillDRange("999999", out, at(2026, 1, 2, 5, 0));
    EXPECT_EQ(std::string(out).size(), qr::DRANGE_LEN);
}

TEST(DateFromFileName, BothFormsGiveTheSameTime)
{
    qr::FileDate a, b;
    ASSERT_TRUE(qr::DateFromFileName("13-12-2026_14-30-05", a));
    ASSERT_TRUE(qr::DateFromFileName("20261213_143005.mp4", b));
    for (const qr::FileDate& d : {a, b}) {
        EXPECT_EQ(d.year, 2026);
        EXPECT_EQ(d.month, 12);
        EXPECT_EQ(d.day, 13);
        EXPECT_EQ(d.hour, 14);
        EXPECT_EQ(d.minute, 30);
        EXPECT_EQ(d.second, 5);
    }
    // A failed parse must leave the caller's struct as it was.
    qr::FileDate untouched;
    untouched.year = 7;
    EXPECT_FALSE(qr::DateFromFileName("20261213-1430", untouched));
    EXPECT_FALSE(qr::DateFromFileName("13-12-", untouched));
    EXPECT_EQ(untouched.year, 7);
}
