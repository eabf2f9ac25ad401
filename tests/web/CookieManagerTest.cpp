// Web sessions: identifiers, expiry at the idle limit, eviction of the oldest, the
// user:password form, and the sessions an anonymous login may not push out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/Config.h"
#include "session/LogCapture.h"
#include "web/CookieManager.h"

namespace {

// Milliseconds that the tests move by hand; SetUp sets them back, so no test starts at a time left
// by another.
uint32_t fakeNow = 1000;
uint32_t fakeClock()
{
    return fakeNow;
}

// Writes an id in hex, as the log shows it; 24 bytes hold the 16 digits of a 64-bit value and the
// terminator.
std::string idText(uint64_t id, const char* fmt = "%lx")
{
    char t[24];
    std::snprintf(t, sizeof t, fmt, static_cast<unsigned long>(id));
    return t;
}

class Cookies : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeNow = 1000;
        config.cookieTimeoutMs = 300000;
    }
    LogCapture log{LogUnit::LOG_ERR | LogUnit::LOG_INFO};
};

TEST_F(Cookies, SwitchedOffTableGivesNothing)
{
    CookieManager m(0, fakeClock);
    EXPECT_EQ(m.Allocate(), nullptr);
    EXPECT_EQ(m.Find(0x10000), nullptr);
    EXPECT_EQ(m.Get("user:pw"), nullptr);
}

TEST_F(Cookies, IdentifierCarriesSlotAndReadsInEitherCase)
{
    CookieManager m(4, fakeClock);
    // Allocate, Find and Get return the session locked, and the caller has to unlock it. The id is
    // copied before that, because the slot may be reused afterwards.
    Cookie* c = m.Allocate();
    ASSERT_NE(c, nullptr);
    const uint64_t id = c->id;
    // The low 16 bits name the slot; the bits above tell apart the sessions that use it in turn.
    EXPECT_EQ(id & 0xFFFF, uint64_t(c->slot));
    EXPECT_NE(id >> 16, 0u);
    c->unlock();
    for (const char* fmt : {"%lx", "%lX"}) {
        Cookie* f = m.Get(idText(id, fmt));
        ASSERT_NE(f, nullptr) << fmt;
        EXPECT_EQ(f->id, id);
        f->unlock();
    }
    // Two sessions never share an identifier.
    Cookie* d = m.Allocate();
    EXPECT_NE(d->id, id);
    d->unlock();
    // 17 hex digits are more than 64 bits hold, and -1 must be refused although strtoull would
    // accept it.
    for (const char* bad : {"", "xyz", "12345678901234567", "-1"}) EXPECT_EQ(m.Get(bad), nullptr) << bad;
}

TEST_F(Cookies, SlotBeyondTableIsRefusedWithoutTouchingIt)
{
    CookieManager m(2, fakeClock);
    // Slots 0 and 1 exist, so 2 is the first one outside; the refusal writes no mismatch line to
    // the log.
    EXPECT_EQ(m.Find((uint64_t(0xabc) << 16) | 2), nullptr);
    EXPECT_EQ(log.read().find("Bad SessionCookie"), std::string::npos);
}

TEST_F(Cookies, OneSlotSecondLoginEvictsTheFirst)
{
    CookieManager m(1, fakeClock);
    Cookie* a = m.Allocate();
    const uint64_t first = a->id;
    a->unlock();
    // The table is full and the first session still fresh, yet Allocate replaces it rather than
    // fail.
    Cookie* b = m.Allocate();
    ASSERT_NE(b, nullptr);
    b->unlock();
    EXPECT_EQ(m.Find(first), nullptr);
    EXPECT_NE(log.read().find("Bad SessionCookie " + idText(first) + " Mismatch reused slot 0"),
              std::string::npos);
}

TEST_F(Cookies, IdleLimitIsExact)
{
    // A session is alive at 299999 ms and expired at exactly 300000. A new table and a reset clock
    // keep the two rounds apart.
    for (uint32_t idle : {299999u, 300000u}) {
        CookieManager m(3, fakeClock);
        fakeNow = 1000;
        Cookie* c = m.Allocate();
        const uint64_t id = c->id;
        c->unlock();
        fakeNow += idle;
        Cookie* f = m.Find(id);
        if (idle < 300000) {
            ASSERT_NE(f, nullptr);
            f->unlock();
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_NE(log.read().find("Bad SessionCookie " + idText(id) + " Mismatch inactive"),
                      std::string::npos);
        }
    }
}

TEST_F(Cookies, UserPasswordFormOpensASessionButNeverPushesOutALoggedInUser)
{
    // With one slot, each new session has to replace the current one. Unlike Allocate, the
    // user:password form returns null when that one serves a logged-in user and is not yet
    // expired.
    CookieManager m(1, fakeClock);
    Cookie* anon = m.Get("bob:s3cret");
    ASSERT_NE(anon, nullptr);
    EXPECT_STREQ(anon->user, "bob");
    EXPECT_STREQ(anon->password, "s3cret");
    EXPECT_FALSE(anon->loggedIn);
    anon->unlock();
    EXPECT_EQ(log.read().find("s3cret"), std::string::npos);  // passwords stay out of the log

    // An anonymous session may be replaced by another one ...
    Cookie* anon2 = m.Get("eve:x");
    ASSERT_NE(anon2, nullptr);
    anon2->loggedIn = true;  // ... but once it serves a logged-in user it is kept,
    anon2->unlock();
    EXPECT_EQ(m.Get("mallory:y"), nullptr);
    fakeNow += 300000;  // ... until it has been idle for the session time-out.
    Cookie* later = m.Get("mallory:y");
    ASSERT_NE(later, nullptr);
    later->unlock();

    EXPECT_EQ(m.Get(std::string(80, 'a') + ":b"), nullptr);
    // Without a colon the text is taken as an identifier, and 80 hex digits are too many for one.
    EXPECT_EQ(m.Get(std::string(80, 'a')), nullptr);
}

TEST_F(Cookies, LookupRenewsAndOldestGoesFirst)
{
    CookieManager m(2, fakeClock);
    Cookie* a = m.Allocate();
    const uint64_t ida = a->id;
    a->unlock();
    fakeNow += 10;
    Cookie* b = m.Allocate();
    const uint64_t idb = b->id;
    b->unlock();
    fakeNow += 10;
    // a is now last used at 1020 and b at 1010, so age counts from the last lookup, not from
    // creation.
    m.Find(ida)->unlock();     // a becomes the newest
    Cookie* c = m.Allocate();  // evicts b, the oldest
    c->unlock();
    EXPECT_EQ(m.Find(idb), nullptr);
    Cookie* again = m.Find(ida);
    ASSERT_NE(again, nullptr);
    again->unlock();
}

}  // namespace
