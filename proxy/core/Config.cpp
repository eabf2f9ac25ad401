#include "core/Config.h"

namespace {
// The locks are global objects other parts use before and after the start-up
// sequence (tests, late threads); make them valid from the first instant.
struct GlobalLocks {
    GlobalLocks()
    {
        InitializeCriticalSection(&winsockCS);
        InitializeCriticalSection(&PTZMapCS);
        InitializeCriticalSection(&TunMapCS);
        InitializeCriticalSection(&UDPSendCS);
    }
};
} // namespace

CONFIG config;

bool startMP = false;
std::atomic<bool> quit{false};
volatile long connections = 0;
volatile long max_connections = 0;
Semaphore OnvifSEM;
CRITICAL_SECTION winsockCS;
CRITICAL_SECTION PTZMapCS;
CRITICAL_SECTION TunMapCS;
CRITICAL_SECTION UDPSendCS;
CookieManager* cookieMgr = nullptr;

static GlobalLocks globalLocks;
