/*
 * Checks a small table that remembers a version number per server. An unknown server reads as 0,
 * and a stored 0 can still be replaced by a real version. Ten entries fit; an eleventh overwrites
 * the last.
 */
#include <gtest/gtest.h>

#include <string>

#include "upstream/ServerVers.h"

TEST(ServerVers, KnownVersionIsKept)
{
    ServerVers sv;
    EXPECT_EQ(sv.getVer("qss1:4444"), 0);
    sv.putVer("qss1:4444", 0);  // known server, version not yet learnt
    sv.putVer("qss1:4444", 199722);
    EXPECT_EQ(sv.getVer("qss1:4444"), 199722);
    sv.putVer("qss1:4444", 300000);
    EXPECT_EQ(sv.getVer("qss1:4444"), 199722);
}

TEST(ServerVers, EleventhServerTakesTheLastSlot)
{
    ServerVers sv;
    for (int i = 1; i <= 11; ++i) sv.putVer(("s" + std::to_string(i) + ":4444").c_str(), i);
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(sv.getVer(("s" + std::to_string(i) + ":4444").c_str()), i);
    EXPECT_EQ(sv.getVer("s10:4444"), 0);
    EXPECT_EQ(sv.getVer("s11:4444"), 11);
}

TEST(ServerVers, OverlongKeyIsCut)
{
    ServerVers sv;
    std::string key(400, 'k');
    // The key is cut when stored, so its first KEY_MAX characters are enough to find it.
    sv.putVer(key.c_str(), 5);
    EXPECT_EQ(sv.getVer(key.substr(0, ServerVers::KEY_MAX).c_str()), 5);
}
