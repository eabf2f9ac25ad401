// Win32-style events: manual or auto reset, timed waits. Kernel event objects on
// Windows, a condition variable with its mutex on POSIX threads.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#undef CreateEvent  // the system's name macro would rename neosmart::CreateEvent
#else
#include <cerrno>
#endif

namespace neosmart {

struct neosmart_event_t_;
using neosmart_event_t = neosmart_event_t_*;

constexpr uint64_t WAIT_INFINITE = ~0ull;
// What a wait returns when its timeout passes first: the system's "timed out" code.
#ifdef _WIN32
constexpr int TIMED_OUT = WAIT_TIMEOUT;
#else
constexpr int TIMED_OUT = ETIMEDOUT;
#endif

neosmart_event_t CreateEvent(bool manualReset = false, bool initialState = false);
int DestroyEvent(neosmart_event_t event);
// Waits until the event is signalled (0) or the timeout passes (TIMED_OUT).
// Timeout 0 polls; WAIT_INFINITE waits without limit. A successful wait
// resets an auto-reset event.
int WaitForEvent(neosmart_event_t event, uint64_t milliseconds = WAIT_INFINITE);
// Wakes one waiter of an auto-reset event, every waiter of a manual-reset one.
int SetEvent(neosmart_event_t event);
int ResetEvent(neosmart_event_t event);

}  // namespace neosmart
