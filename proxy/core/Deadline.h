#pragma once
// Deadlines in whole seconds on the steady clock.
#include <chrono>

// seconds from now; never when seconds is 0 or less (a timeout of 0 means none).
inline std::chrono::steady_clock::time_point DeadlineAfter(int seconds)
{
    return seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(seconds)
                       : std::chrono::steady_clock::time_point::max();
}
