/*
 * Builds Windows-style events from a pthread mutex, a condition variable and a flag. SetEvent
 * raises State and wakes waiters, WaitForEvent returns once it sees State true, and an auto-reset
 * event is cleared by the wait that succeeds. State is kept under Mutex, so a set made while
 * nobody waits is remembered, though several in a row count as one.
 */
#include "core/pevents.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/time.h>

namespace neosmart {

struct neosmart_event_t_ {
    pthread_cond_t CVariable;
    pthread_mutex_t Mutex;
    bool AutoReset;
    bool State;
};

namespace {

// A mutex that cannot be locked or unlocked means the event is corrupt.
void checkResult(int tempResult)
{
    if (tempResult != 0) {
        std::fprintf(stderr, "Assertion failed: tempResult == 0 in ../pevents (%d)\n", tempResult);
        std::abort();
    }
}

// pthread_cond_timedwait wants an absolute time on the system clock. At 10.9 s, a wait of 250 ms
// gives 11 s and 150000000 ns; the division keeps tv_nsec below one billion.
timespec deadlineAfter(uint64_t milliseconds)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint64_t nanos = static_cast<uint64_t>(tv.tv_sec) * 1000000000ull +
                           static_cast<uint64_t>(tv.tv_usec) * 1000ull + milliseconds * 1000000ull;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(nanos / 1000000000ull);
    ts.tv_nsec = static_cast<long>(nanos % 1000000000ull);
    return ts;
}

// Called with the mutex held.
int waitLocked(neosmart_event_t event, uint64_t milliseconds)
{
    if (event->State) {
        if (event->AutoReset) event->State = false;
        return 0;
    }
    if (milliseconds == 0) return TIMED_OUT;

    timespec deadline{};
    // Computed once, so wake-ups that find the event unset do not lengthen the wait.
    if (milliseconds != WAIT_INFINITE) deadline = deadlineAfter(milliseconds);

    int result = 0;
    // A wake-up proves nothing: it may be spurious, or another waiter may have taken an auto-reset
    // event first. Only State ends the loop early.
    do {
        if (milliseconds != WAIT_INFINITE)
            result = pthread_cond_timedwait(&event->CVariable, &event->Mutex, &deadline);
        else
            result = pthread_cond_wait(&event->CVariable, &event->Mutex);
    } while (result == 0 && !event->State);

    if (result == 0 && event->AutoReset) event->State = false;
    // A timed wait may expire just as the event is set: the state decides.
    if (result == ETIMEDOUT && event->State) {
        if (event->AutoReset) event->State = false;
        result = 0;
    }
    return result;
}

}  // namespace

neosmart_event_t CreateEvent(bool manualReset, bool initialState)
{
    auto* event = new neosmart_event_t_;
    pthread_cond_init(&event->CVariable, nullptr);
    pthread_mutex_init(&event->Mutex, nullptr);
    event->AutoReset = !manualReset;
    event->State = initialState;
    return event;
}

// No thread may be using the event or use it afterwards, as its memory is freed here.
int DestroyEvent(neosmart_event_t event)
{
    checkResult(pthread_cond_destroy(&event->CVariable));
    checkResult(pthread_mutex_destroy(&event->Mutex));
    delete event;
    return 0;
}

int WaitForEvent(neosmart_event_t event, uint64_t milliseconds)
{
    if (milliseconds == 0) {
        // A zero wait does not even block on the mutex, so it can report TIMED_OUT while another
        // thread briefly holds it.
        const int rc = pthread_mutex_trylock(&event->Mutex);
        if (rc == EBUSY) return TIMED_OUT;
        checkResult(rc);
    } else {
        checkResult(pthread_mutex_lock(&event->Mutex));
    }
    const int result = waitLocked(event, milliseconds);
    checkResult(pthread_mutex_unlock(&event->Mutex));
    return result;
}

int SetEvent(neosmart_event_t event)
{
    checkResult(pthread_mutex_lock(&event->Mutex));
    event->State = true;
    // One waiter is enough for auto-reset, since only one can take the event; a manual-reset event
    // releases them all.
    if (event->AutoReset)
        checkResult(pthread_cond_signal(&event->CVariable));
    else
        checkResult(pthread_cond_broadcast(&event->CVariable));
    checkResult(pthread_mutex_unlock(&event->Mutex));
    return 0;
}

int ResetEvent(neosmart_event_t event)
{
    checkResult(pthread_mutex_lock(&event->Mutex));
    // A waiter that was woken but has not yet got the mutex finds State false and goes back to
    // waiting.
    event->State = false;
    checkResult(pthread_mutex_unlock(&event->Mutex));
    return 0;
}

}  // namespace neosmart
