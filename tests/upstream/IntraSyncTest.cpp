#include <gtest/gtest.h>

#include "upstream/IntraSync.h"

TEST(IntraSync, TwoViewersShareOneGrid)
{
    IntraSync sync;
    SyncUnit* a = nullptr;
    SyncUnit* b = nullptr;
    const uint32_t t0 = 1000000;
    // The unit is created at t0; nothing is granted before one interval passed.
    EXPECT_FALSE(sync.syncNowAt("cam1qss14444", a, 5000, t0));
    EXPECT_FALSE(sync.syncNowAt("cam1qss14444", b, 5000, t0 + 10));
    EXPECT_EQ(a, b);  // the later viewer found the same unit
    // Both viewers ask at every access unit (every 40 ms); exactly one grant per 5 s,
    // on the grid t0 + k*5000 even though the asks land a little late.
    int grants = 0;
    uint32_t lastGrantAt = 0;
    for (uint32_t t = t0 + 7; t <= t0 + 20010; t += 40) {
        for (SyncUnit** u : {&a, &b}) {
            if (sync.syncNowAt("cam1qss14444", *u, 5000, t)) {
                ++grants;
                if (lastGrantAt) {
                    EXPECT_EQ(t - lastGrantAt, 5000u);
                }
                lastGrantAt = t;
            }
        }
    }
    EXPECT_EQ(grants, 4);
    EXPECT_EQ(a->lastGrant, t0 + 20000);
}

TEST(IntraSync, GridKeptOrRestarted)
{
    IntraSync sync;
    SyncUnit* u = nullptr;
    sync.syncNowAt("k", u, 1000, 0);
    // Late by 300 ms: the grid stays (next slot 1000 after 1000, not after 1300).
    EXPECT_TRUE(sync.syncNowAt("k", u, 1000, 1300));
    EXPECT_EQ(u->lastGrant, 1000u);
    // A whole interval missed: restart the grid at now.
    EXPECT_TRUE(sync.syncNowAt("k", u, 1000, 3500));
    EXPECT_EQ(u->lastGrant, 3500u);
}

TEST(IntraSync, ZeroGrantsAlwaysAndMinusOneNever)
{
    IntraSync sync;
    SyncUnit* u = nullptr;
    for (uint32_t t = 0; t < 5; ++t) EXPECT_TRUE(sync.syncNowAt("z", u, 0, 100 + t));
    SyncUnit* v = nullptr;
    const uint32_t never = uint32_t(-1);
    for (uint32_t t : {0u, 60000u, 3600000u}) EXPECT_FALSE(sync.syncNowAt("n", v, never, 10 + t));
}
