// Win32-style events on POSIX threads: manual or auto reset, timed waits.
#pragma once

#include <cstdint>

namespace neosmart {

struct neosmart_event_t_;
using neosmart_event_t = neosmart_event_t_*;

constexpr uint64_t WAIT_INFINITE = ~0ull;

neosmart_event_t CreateEvent(bool manualReset = false, bool initialState = false);
int DestroyEvent(neosmart_event_t event);
// Waits until the event is signalled (0) or the timeout passes (ETIMEDOUT).
// Timeout 0 polls; WAIT_INFINITE waits without limit. A successful wait
// resets an auto-reset event.
int WaitForEvent(neosmart_event_t event, uint64_t milliseconds = WAIT_INFINITE);
// Wakes one waiter of an auto-reset event, every waiter of a manual-reset one.
int SetEvent(neosmart_event_t event);
int ResetEvent(neosmart_event_t event);

}  // namespace neosmart
