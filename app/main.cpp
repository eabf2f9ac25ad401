#include <cstdio>
#include <cstdlib>

#include "core/Startup.h"
#ifdef _WIN32
#include "windows/ServiceEntry.h"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QP_LEAK_CHECK 1
#endif
#endif
#ifdef QP_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The service host: service commands, the SCM start, or the console run whose
    // exit status is executeMain's result.
    const int status = ServiceHostEntry(argc, argv);
#else
    executeMain(argc, argv);
    const int status = 0;
#endif
    // Threads are detached and never joined: after a failed start-up, or when the shutdown drain
    // gave up, some may still be running and logging. Leave without destroying the process-wide
    // objects (logger, tables) under them. Log files are closed after every line; only stdio
    // buffers need flushing.
    std::fflush(nullptr);
#ifdef QP_LEAK_CHECK
    __lsan_do_leak_check();  // the exit-time leak check that _Exit would skip
#endif
    std::_Exit(status);
}
