#include "core/PollerThreads.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

size_t PollerThreads(const char* name, size_t most)
{
    if (const char* setting = std::getenv(name); setting && *setting) {
        char* end = nullptr;
        const long n = std::strtol(setting, &end, 10);
        if (end != setting && *end == 0 && n >= 0) return std::min<size_t>(size_t(n), most);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<size_t>((cores + 3) / 4, 1, std::min<size_t>(4, most));
}
