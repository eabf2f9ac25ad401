// PTZ: velocities to command codes, focus and preset tokens, and the table of last moves.
#include <gtest/gtest.h>

#include <string>

#include "session/PtzControl.h"

namespace {

// Puts a velocity fragment into a complete ContinuousMove request, so that the parser sees it in
// its usual place.
std::string move(const std::string& velocity)
{
    return "<s:Envelope><s:Body><tptz:ContinuousMove><tptz:ProfileToken>cam</tptz:ProfileToken>"
           "<tptz:Velocity>" +
           velocity + "</tptz:Velocity></tptz:ContinuousMove></s:Body></s:Envelope>";
}

// Codes 1 to 4 are up, down, left and right, 5 to 8 the diagonals, 9 and 10 zoom in and out, and
// 18 is stop. Speeds are the absolute velocity times 100. A diagonal carries pan then tilt, so
// -0.3 and 0.4 give 5, 30, 40. A tilt alone repeats its speed in both fields, while a pan or zoom
// alone leaves the second at 0. Unreadable or missing values end as a stop.
TEST(PtzControl, ContinuousMoveCodes)
{
    struct Case {
        std::string velocity;
        int code, s1, s2;
    } cases[] = {
        {"<tt:PanTilt x=\"0.5\" y=\"0\"/>", 4, 50, 0},
        {"<tt:PanTilt x=\"0\" y=\"-0.25\"/>", 2, 25, 25},
        {"<tt:PanTilt x=\"0\" y=\"0.7\"/>", 1, 70, 70},
        {"<tt:PanTilt x=\"-0.3\" y=\"0\"/>", 3, 30, 0},
        {"<tt:PanTilt x=\"-0.3\" y=\"0.4\"/>", 5, 30, 40},
        {"<tt:PanTilt x=\"0.3\" y=\"0.4\"/>", 6, 30, 40},
        {"<tt:PanTilt x=\"-0.3\" y=\"-0.4\"/>", 7, 30, 40},
        {"<tt:PanTilt x=\"0.3\" y=\"-0.4\"/>", 8, 30, 40},
        {"<tt:PanTilt x=\"0.004\" y=\"0\"/>", 18, 0, 0},  // below 0.01 is no movement
        {"<tt:Zoom x=\"1\"/>", 9, 100, 0},
        {"<tt:Zoom x=\"-0.5\"/>", 10, 50, 0},
        {"<tt:Zoom x=\"0\"/>", 18, 0, 0},
        {"<tt:PanTilt x=\"0\" y=\"0\"/><tt:Zoom x=\"1\"/>", 9, 100, 0},
        {"<tt:PanTilt x=\"0\" y=\"0\"/>\n  <tt:Zoom x=\"1\"/>", 9, 100, 0},  // pretty-printed
        {"<tt:PanTilt x=\"0\" y=\"0\"></tt:PanTilt><tt:Zoom x=\"-1\"></tt:Zoom>", 10, 100, 0},
        {"<tt:PanTilt x=\"0.5\" y=\"0\"/><tt:Zoom x=\"1\"/>", 4, 50, 0},  // the first movement wins
        {"<tt:PanTilt x=\"nan\" y=\"0\"/>", 18, 0, 0},
        {"<tt:PanTilt x=\"7\" y=\"-1e300\"/>", 8, 100, 100},  // clamped to the velocity range
        {"<tt:PanTilt x=\"abc\"/>", 18, 0, 0},
        {"", 18, 0, 0},
    };
    for (const auto& c : cases) {
        const PtzMove m = PTZ_ContinuousMove(move(c.velocity).c_str());
        EXPECT_EQ(m.code, c.code) << c.velocity;
        EXPECT_EQ(m.speed1, c.s1) << c.velocity;
        EXPECT_EQ(m.speed2, c.s2) << c.velocity;
    }
    // No Velocity element at all also counts as a stop.
    EXPECT_EQ(PTZ_ContinuousMove("<s:Envelope><s:Body><ContinuousMove/></s:Body></s:Envelope>").code, 18);
}

// Only a continuous focus move is supported: a positive speed gives code 12, anything else 11, and
// both speed fields carry the same value. A zero or missing speed is still accepted and gives code
// 11 with speed 0. Absolute and relative moves return false.
TEST(PtzControl, FocusMove)
{
    struct Case {
        const char* focus;
        bool ok;
        int code, speed;
    } cases[] = {
        {"<Continuous><Speed>0.3</Speed></Continuous>", true, 12, 30},
        {"<Continuous><Speed>-0.3</Speed></Continuous>", true, 11, 30},
        {"<Continuous><Speed>0</Speed></Continuous>", true, 11, 0},
        {"<Continuous></Continuous>", true, 11, 0},
        {"<Absolute><Position>0.5</Position></Absolute>", false, 0, 0},
        {"<Relative><Distance>0.5</Distance></Relative>", false, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string soap =
            std::string("<Envelope><Body><Move><VideoSourceToken>v</VideoSourceToken><Focus>") + c.focus +
            "</Focus></Move></Body></Envelope>";
        PtzMove m;
        ASSERT_EQ(PTZ_FocusMove(soap.c_str(), m), c.ok) << c.focus;
        // After a refusal the content of m is not part of the contract checked here.
        if (!c.ok) continue;
        EXPECT_EQ(m.code, c.code) << c.focus;
        EXPECT_EQ(m.speed1, c.speed) << c.focus;
        EXPECT_EQ(m.speed2, c.speed) << c.focus;
    }
}

// A bare number means a P preset. P takes 1 to 255, while C also takes 0. Letter 0 reports a token
// that cannot be used, including one with trailing characters, a sign, or more digits than an
// integer can hold.
TEST(PtzControl, PresetTokens)
{
    struct Case {
        const char* token;
        char letter;
        int number;
    } cases[] = {
        {"3", 'P', 3},  {"P3", 'P', 3}, {"C2", 'C', 2}, {"E1", 'E', 1}, {"P255", 'P', 255},
        {"C0", 'C', 0}, {"P0", 0, 0},   {"P256", 0, 0}, {"0", 0, 0},    {"X3", 0, 0},
        {"P", 0, 0},    {"P3a", 0, 0},  {"P-1", 0, 0},  {"", 0, 0},     {"P99999999999999999999", 0, 0},
    };
    for (const auto& c : cases) {
        const std::string soap = std::string("<Envelope><Body><GotoPreset><ProfileToken>x</ProfileToken>"
                                             "<PresetToken>") +
                                 c.token + "</PresetToken></GotoPreset></Body></Envelope>";
        const PtzPreset p = PTZ_PresetToken(soap.c_str(), "GotoPreset");
        EXPECT_EQ(p.letter, c.letter) << c.token;
        // The number has a meaning only when a letter was recognised.
        if (c.letter) {
            EXPECT_EQ(p.number, c.number) << c.token;
        }
    }
    EXPECT_EQ(PTZ_PresetToken("<Envelope><Body><GotoPreset/></Body></Envelope>", "GotoPreset").letter, 0);
}

// The table is a global that all users in the process share, so it is emptied before and after
// each test. The key has the form that PTZ_Key builds: server, port and camera.
class PtzTable : public ::testing::Test {
protected:
    void SetUp() override { ptz_map.clear(); }
    void TearDown() override { ptz_map.clear(); }
    const char* key = "srv:4444,cam";
};

// noteMove returns true when the move is a repeat to be dropped. Times are passed in as
// milliseconds, so no test has to sleep. The third call comes 2499 ms after the first move but
// 1999 ms after the repeat at 1500, and it is still dropped because that repeat renewed the time.
TEST_F(PtzTable, RepeatsWithinTwoSecondsAreDropped)
{
    const PtzMove right{4, 50, 0};
    EXPECT_FALSE(ptz_map.noteMove(key, right, 1000));
    EXPECT_TRUE(ptz_map.noteMove(key, {4, 59, 9}, 1500));                // speeds within 9
    EXPECT_TRUE(ptz_map.noteMove(key, right, 1500 + 1999));              // refreshed by the repeat
    EXPECT_FALSE(ptz_map.noteMove(key, {4, 60, 0}, 4000));               // speed changed by 10
    EXPECT_FALSE(ptz_map.noteMove(key, {3, 60, 0}, 4100));               // direction changed
    EXPECT_FALSE(ptz_map.noteMove(key, {3, 60, 0}, 4100 + 2000));        // too late to be a repeat
    EXPECT_FALSE(ptz_map.noteMove("srv:4444,other", {3, 60, 0}, 6100));  // per camera
    PTZ_Control rec;
    // The move of the other camera, also at 6100, has left this record alone.
    ASSERT_TRUE(ptz_map.find(key, rec));
    EXPECT_EQ(rec.command, 3);
    EXPECT_EQ(rec.lastTime, 6100u);
}

// beginStop returns how many milliseconds the stop has to wait, and 0 means send it now. For a
// zoom the wait is 251 minus its age: 100 ms old gives 151, 249 ms gives 2, and 250 ms gives none.
// finishStop then tells whether the stop is still due.
TEST_F(PtzTable, StopHoldsBackOnlyAFreshZoom)
{
    EXPECT_EQ(ptz_map.beginStop(key, 0), 0u);  // no record: stop at once

    ptz_map.noteMove(key, {4, 50, 0}, 1000);
    EXPECT_EQ(ptz_map.beginStop(key, 1100), 0u);  // not a zoom: stop at once, record gone
    EXPECT_EQ(ptz_map.size(), 0u);

    ptz_map.noteMove(key, {9, 100, 0}, 2000);
    EXPECT_EQ(ptz_map.beginStop(key, 2100), 151u);  // zoom 100 ms old: wait 151 ms
    EXPECT_TRUE(ptz_map.finishStop(key, 2251));
    EXPECT_EQ(ptz_map.size(), 0u);

    ptz_map.noteMove(key, {10, 100, 0}, 3000);
    EXPECT_EQ(ptz_map.beginStop(key, 3249), 2u);
    ptz_map.noteMove(key, {10, 80, 0}, 3250);  // a new zoom during the wait
    // The newer zoom cancels the waiting stop, and its record stays in the table.
    EXPECT_FALSE(ptz_map.finishStop(key, 3251));
    EXPECT_EQ(ptz_map.size(), 1u);

    EXPECT_EQ(ptz_map.beginStop(key, 3250 + 250), 0u);  // older than 249 ms
}

// Fills the table past its limit with distinct cameras, one per millisecond, to show that old
// records give way and the size stays within MAX_RECORDS.
TEST_F(PtzTable, TableIsBounded)
{
    char k[90];
    for (int i = 0; i < static_cast<int>(PtzMap::MAX_RECORDS) + 100; ++i) {
        PTZ_Key(k, "srv", 4444, std::to_string(i).c_str());
        ptz_map.noteMove(k, {4, 50, 0}, static_cast<uint32_t>(i));
    }
    EXPECT_LE(ptz_map.size(), PtzMap::MAX_RECORDS);
    PTZ_Control rec;
    EXPECT_FALSE(ptz_map.find("srv:4444,0", rec));  // the oldest made room
    PTZ_Key(k, "srv", 4444, "late");
    ptz_map.noteMove(k, {4, 50, 0}, 10000000);  // everything else has expired by now
    EXPECT_EQ(ptz_map.size(), 1u);

    // In full this key would take 39 + 1 + 11 + 1 + 39 = 91 characters. The buffer of 90 bytes
    // holds 89 and the terminating zero.
    PTZ_Key(k, std::string(39, 'h').c_str(), -2147483647, std::string(39, 's').c_str());
    EXPECT_EQ(std::string(k).size(), 89u);  // cut to the key width
}

}  // namespace
