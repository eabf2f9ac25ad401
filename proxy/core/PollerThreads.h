#pragma once
// How many threads a pool of polling threads (epoll, each waiting on many sockets) may have.
#include <cstddef>

// The number set in the environment variable name, at most most; else a quarter of the cores
// (rounded up), at most 4: more threads than that only split the wake-ups further (at 500 and
// 1,000 viewers on 15 cores, 4 link pollers cost 10-15 % less CPU per relayed byte than 7).
size_t PollerThreads(const char* name, size_t most);
