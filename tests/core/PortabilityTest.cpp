#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/FieldCopy.h"
#include "core/WindowsIndependent.h"
#include "core/pevents.h"

using namespace neosmart;

namespace {

// Polls a condition for at most limitMs.
template <typename F> bool eventually(F cond, uint32_t limitMs = 3000)
{
    for (uint32_t waited = 0; waited < limitMs; waited += 5) {
        if (cond()) return true;
        Sleep(5);
    }
    return cond();
}

struct Waiter {
    neosmart_event_t event;
    std::atomic<int>* released;
    std::atomic<int>* done;
};

void waitThread(void* p)
{
    auto* w = static_cast<Waiter*>(p);
    if (WaitForEvent(w->event, 3000) == 0) ++*w->released;
    ++*w->done;
}

}  // namespace

TEST(Events, PollingWithTimeoutZero)
{
    neosmart_event_t autoEv = CreateEvent(false, false);
    EXPECT_EQ(WaitForEvent(autoEv, 0), TIMED_OUT);
    SetEvent(autoEv);
    EXPECT_EQ(WaitForEvent(autoEv, 0), 0);
    EXPECT_EQ(WaitForEvent(autoEv, 0), TIMED_OUT) << "auto-reset event must be reset by the wait";
    DestroyEvent(autoEv);

    neosmart_event_t manualEv = CreateEvent(true, true);
    EXPECT_EQ(WaitForEvent(manualEv, 0), 0);
    EXPECT_EQ(WaitForEvent(manualEv, 0), 0);
    EXPECT_EQ(WaitForEvent(manualEv, 20), 0);
    ResetEvent(manualEv);
    EXPECT_EQ(WaitForEvent(manualEv, 0), TIMED_OUT);
    DestroyEvent(manualEv);
}

TEST(Events, TimedWaitExpiresAndInfiniteWaitIsWoken)
{
    neosmart_event_t ev = CreateEvent(false, false);
    const uint32_t start = timeGetTime();
    EXPECT_EQ(WaitForEvent(ev, 30), TIMED_OUT);
    EXPECT_GE(timeGetTime() - start, 25u);

    std::atomic<int> released{0}, done{0};
    Waiter w{ev, &released, &done};
    auto infinite = [](void* p) {
        auto* w = static_cast<Waiter*>(p);
        if (WaitForEvent(w->event, WAIT_INFINITE) == 0) ++*w->released;
        ++*w->done;
    };
    ASSERT_NE(_beginthread(infinite, 0, &w), 0u);
    Sleep(20);
    SetEvent(ev);
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    EXPECT_EQ(released, 1);
    DestroyEvent(ev);
}

TEST(Events, AutoResetReleasesOneWaiterManualReleasesAll)
{
    for (bool manual : {false, true}) {
        neosmart_event_t ev = CreateEvent(manual, false);
        std::atomic<int> released{0}, done{0};
        Waiter w{ev, &released, &done};
        ASSERT_NE(_beginthread(waitThread, 0, &w), 0u);
        ASSERT_NE(_beginthread(waitThread, 0, &w), 0u);
        Sleep(50);  // let both block
        SetEvent(ev);
        if (manual) {
            EXPECT_TRUE(eventually([&] { return released == 2; }));
        } else {
            EXPECT_TRUE(eventually([&] { return released == 1; }));
            Sleep(100);
            EXPECT_EQ(released, 1) << "auto-reset event released more than one waiter";
            SetEvent(ev);
            EXPECT_TRUE(eventually([&] { return released == 2; }));
        }
        ASSERT_TRUE(eventually([&] { return done == 2; }));
        DestroyEvent(ev);
    }
}

TEST(CriticalSection, OwnerMustLeaveAsOftenAsItEntered)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // recursive: must not deadlock

    struct Ctx {
        CRITICAL_SECTION* cs;
        std::atomic<bool> entered{false};
        std::atomic<bool> finished{false};
    } ctx{&cs};
    auto other = [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        {
            CriticalSectionGuard guard(*c->cs);
            c->entered = true;
        }
        c->finished = true;
    };
    ASSERT_NE(_beginthread(other, 0, &ctx), 0u);

    LeaveCriticalSection(&cs);
    Sleep(100);
    EXPECT_FALSE(ctx.entered) << "another thread entered while the owner still held it once";
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(eventually([&] { return ctx.finished.load(); }));
    EXPECT_TRUE(ctx.entered);
    DeleteCriticalSection(&cs);
}

TEST(Interlocked, CountsFromManyThreads)
{
    static volatile long counter = 0;
    static std::atomic<int> finished{0};
    auto work = [](void*) {
        for (int i = 0; i < 20000; ++i) {
            InterlockedIncrement(&counter);
            InterlockedIncrement(&counter);
            InterlockedDecrement(&counter);
        }
        ++finished;
    };
    for (int t = 0; t < 4; ++t) ASSERT_NE(_beginthread(work, 0, nullptr), 0u);
    ASSERT_TRUE(eventually([] { return finished == 4; }, 10000));
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(InterlockedDecrement(&counter), 79999);
}

#ifndef _WIN32
// A thread whose start function returned takes the next start; starts that overlap still
// each get a thread of their own.
TEST(Threads, FinishedThreadsAreReusedAndOverlappingStartsRunTogether)
{
    static std::atomic<uint32_t> ranOn{0};
    static std::atomic<int> ran{0};
    auto note = [](void*) {
        ranOn = GetCurrentThreadId();
        ++ran;
    };
    ran = 0;
    ASSERT_NE(_beginthread(note, 0, nullptr), 0u);
    ASSERT_TRUE(eventually([] { return ran == 1; }));
    const uint32_t first = ranOn;
    Sleep(20);  // time to park
    ASSERT_NE(_beginthread(note, 0, nullptr), 0u);
    ASSERT_TRUE(eventually([] { return ran == 2; }));
    EXPECT_EQ(ranOn.load(), first);

    // Eight starts that each wait for all eight: they only finish if none waits for another's end.
    static std::atomic<int> arrived{0}, left{0};
    arrived = left = 0;
    auto meet = [](void*) {
        ++arrived;
        for (int i = 0; i < 600 && arrived < 8; ++i) Sleep(5);
        if (arrived >= 8) ++left;
    };
    for (int t = 0; t < 8; ++t) ASSERT_NE(_beginthread(meet, 0, nullptr), 0u);
    ASSERT_TRUE(eventually([] { return left == 8; }, 5000));
}
#endif

TEST(Semaphore, CountsUnits)
{
    Semaphore sem;
    sem.init(2);
    EXPECT_TRUE(sem.tryWait());
    sem.wait();
    EXPECT_FALSE(sem.tryWait());
    sem.post();
    EXPECT_TRUE(sem.tryWait());
}

TEST(TextHelpers, MyStrtokKeepsEmptyPieces)
{
    char text[] = "a,,b";
    char* cursor = text;
    std::vector<std::string> pieces;
    for (int i = 0; i < 10; ++i) {
        char* piece = myStrtok(&cursor, ',');
        if (!piece) break;
        pieces.emplace_back(piece);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(myStrtok(&cursor, ','), nullptr);
}

TEST(TextHelpers, CopiesStayInsideTheirFields)
{
    char small[6];
    EXPECT_EQ(copyField(small, "1234567890"), 5u);
    EXPECT_STREQ(small, "12345");
    copyField(small, "");
    EXPECT_STREQ(small, "");

    char guarded[8] = "ab";
    appendField(guarded, "cdefghij");
    EXPECT_STREQ(guarded, "abcdefg");

    char lower[] = "MiXeD 123 \xC4Z";
    EXPECT_STREQ(_strlwr(lower), "mixed 123 \xC4z");

#ifndef _WIN32
    // The Linux stand-ins; on Windows these are the system's own, which reject what does not fit.
    char dst[4];
    strcpy_s(dst, sizeof(dst), "abcdef");
    EXPECT_STREQ(dst, "abc");

    char n[6] = "xxxxx";
    strncpy_s(n, sizeof(n), "abcdefgh", 3);
    EXPECT_EQ(std::string(n, 5), "abcxx") << "strncpy_s adds no NUL when the source is longer";
#endif
}

TEST(TextHelpers, ConstantTimeEquals)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"secret", "secret", true}, {"", "", true},   {"secret", "secreT", false}, {"secret", "secre", false},
        {"secre", "secret", false}, {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Time, MillisecondClockIs32BitAndDifferencesSurviveTheWrap)
{
    static_assert(sizeof(timeGetTime()) == 4 && std::is_unsigned_v<decltype(timeGetTime())>);
    const uint32_t before = 0xFFFFFF00u;
    const uint32_t after = before + 0x200u;  // wrapped past zero
    EXPECT_EQ(after - before, 0x200u);

    const uint32_t t0 = timeGetTime();
    Sleep(20);
    const uint32_t elapsed = timeGetTime() - t0;
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 2000u);
}

TEST(Time, CalendarAndFileTime)
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    EXPECT_LE(st.wDayOfWeek, 6);
    EXPECT_LE(st.wMilliseconds, 999);

    FILETIME a{}, b{};
    GetSystemTimeAsFileTime(&a);
    Sleep(10);
    GetSystemTimeAsFileTime(&b);
    const uint64_t ua = (uint64_t(a.dwHighDateTime) << 32) | a.dwLowDateTime;
    const uint64_t ub = (uint64_t(b.dwHighDateTime) << 32) | b.dwLowDateTime;
    EXPECT_GE(ub - ua, 90000u);  // at least ~9 ms in 100-ns units
}
