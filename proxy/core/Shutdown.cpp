// The shutdown request: sets quit, then shuts down every registered socket so
// that threads blocked in accept() or recvfrom() on it return with an error
// and see quit.
#include <set>

#include "core/Config.h"
#include "core/Startup.h"

namespace {

CRITICAL_SECTION& registryLock()
{
    struct Lock {
        Lock() { InitializeCriticalSection(&cs); }
        CRITICAL_SECTION cs;
    };
    static Lock lock;
    return lock.cs;
}

std::set<SOCKET>& registry()
{
    static std::set<SOCKET> sockets;
    return sockets;
}

}  // namespace

void RegisterShutdownSocket(SOCKET s)
{
    CriticalSectionGuard guard(registryLock());
    registry().insert(s);
}

void UnregisterShutdownSocket(SOCKET s)
{
    CriticalSectionGuard guard(registryLock());
    registry().erase(s);
}

void RTSPShutdown()
{
    quit = true;
    CriticalSectionGuard guard(registryLock());
    for (SOCKET s : registry()) shutdownSocket(s, SD_BOTH);
}
