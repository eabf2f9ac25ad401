// Port-range discovery tables: the -W range, which answers are taken (only to our own
// questions, about our ports and cameras), and the any-address entry.
#include <gtest/gtest.h>

#include "core/Config.h"
#include "upstream/MultiPort.h"

namespace {

TEST(MultiPort, RangeAddsQvpSlotsAndDefaultPort)
{
    CONFIG cfg;
    MultiPort mp;
    mp.Init("8000-8002", "10.1.2.3", cfg);
    EXPECT_STREQ(mp.queryAddr, "10.1.2.3:4444");
    ASSERT_EQ(cfg.webPortCount, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(cfg.webPorts[i]), std::to_string(8000 + i));
        EXPECT_STREQ(cfg.slotServerHosts[i], "qvp");
    }
    MultiPort other;
    other.Init("9000", nullptr, cfg);  // no "-": the last port stays as it was (none)
    EXPECT_STREQ(other.queryAddr, "239.1.2.3:4444");
    EXPECT_EQ(cfg.webPortCount, 3);
}

TEST(MultiPort, OnlyAnswersToOurQuestionsAreTaken)
{
    CONFIG cfg;
    MultiPort mp;
    mp.Init("8000-8002", "127.0.0.1:9", cfg);
    EXPECT_EQ(mp.FindFromPort("127.0.0.1,8001", false), nullptr);  // asks with number 0
    EXPECT_EQ(mp.FindFromCam("cam9", false), nullptr);             // asks with number 1
    struct Case {
        const char* answer;
        bool taken;
    } cases[] = {
        {"HELLO,0,127.0.0.1,8001,cam,4444", false},  // not an answer
        {"PRES,7,127.0.0.1,8001,evil,4444", false},  // nobody asked number 7
        {"PRES,0,127.0.0.1,9001,evil,4444", false},  // not a port of the range
        {"PRES,0,127.0.0.1,8002,evil,4444", false},  // another port than asked
        {"ERES,0,127.0.0.1,8001,evil,4444", false},  // number 0 was a port question
        {"PRES,0,127.0.0.1,8001,front,4444", true},
        {"PRES,0,127.0.0.1,8001,evil,4444", false},  // answered already
        {"ERES,1,,8001,other,4444", false},          // not the camera asked for
        {"ERES,1,,8001,cam9,4445", true},
    };
    for (const auto& c : cases) EXPECT_EQ(mp.ProcessPortResponse(c.answer, "10.0.0.9"), c.taken) << c.answer;

    MultiRef* byPort = mp.FindFromPort("127.0.0.1,8001", false);
    ASSERT_NE(byPort, nullptr);
    const MultiRef r = mp.Snapshot(byPort);
    EXPECT_STREQ(r.camName, "front");
    EXPECT_STREQ(r.serverAddr, "10.0.0.9");
    EXPECT_EQ(r.serverTcpPort, 4444);
    // The answer with an empty address serves any proxy address on that port.
    MultiRef* any = mp.FindFromPort("192.0.2.1,8001", false);
    ASSERT_NE(any, nullptr);
    EXPECT_STREQ(mp.Snapshot(any).camName, "cam9");
    EXPECT_EQ(mp.FindFromCam("cam9", false), any);
}

}  // namespace
