// Windows events are the kernel's own: a neosmart_event_t wraps the event handle.
#include "core/pevents.h"

#include <cstdio>
#include <cstdlib>

namespace neosmart {

// Owns the handle from CreateEvent until DestroyEvent closes it and frees this wrapper.
struct neosmart_event_t_ {
    HANDLE handle;
};

namespace {

// Ends the process when a system call has failed, so the functions that use it have no error code
// to return. GetLastError is read before fprintf runs, so printing cannot change the reported
// code.
void checkResult(bool ok)
{
    if (!ok) {
        std::fprintf(stderr, "Assertion failed: tempResult == 0 in ../pevents (%lu)\n", GetLastError());
        std::abort();
    }
}

}  // namespace

neosmart_event_t CreateEvent(bool manualReset, bool initialState)
{
    const HANDLE h =
        ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    // Unlike the other calls, a failed creation does not abort: the caller gets null.
    if (!h) return nullptr;
    return new neosmart_event_t_{h};
}

int DestroyEvent(neosmart_event_t event)
{
    checkResult(CloseHandle(event->handle) != 0);
    delete event;
    return 0;
}

int WaitForEvent(neosmart_event_t event, uint64_t milliseconds)
{
    // INFINITE is all ones in 32 bits: longer waits are cut just below it.
    const DWORD ms = milliseconds == WAIT_INFINITE ? INFINITE
                     : milliseconds >= INFINITE    ? INFINITE - 1
                                                   : static_cast<DWORD>(milliseconds);
    const DWORD rc = WaitForSingleObject(event->handle, ms);
    if (rc == WAIT_OBJECT_0) return 0;
    if (rc == WAIT_TIMEOUT) return TIMED_OUT;
    // Reached when the wait itself fails; checkResult aborts, so the return below only completes
    // the function.
    checkResult(false);
    return TIMED_OUT;
}

int SetEvent(neosmart_event_t event)
{
    // The leading :: picks the system function; a plain SetEvent would find this one.
    checkResult(::SetEvent(event->handle) != 0);
    return 0;
}

int ResetEvent(neosmart_event_t event)
{
    checkResult(::ResetEvent(event->handle) != 0);
    return 0;
}

}  // namespace neosmart
