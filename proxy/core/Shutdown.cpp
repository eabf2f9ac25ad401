// The shutdown request: sets quit, then wakes every registered socket (Linux:
// shutdown; Windows: close, the only way to end a blocked accept there) so that
// threads blocked in accept() or recvfrom() on it return with an error and see quit.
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

// Sockets RTSPShutdown closed itself (Windows) until their owner unregisters them.
std::set<SOCKET>& closedByShutdown()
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

bool UnregisterShutdownSocket(SOCKET s)
{
    CriticalSectionGuard guard(registryLock());
    registry().erase(s);
    return closedByShutdown().erase(s) == 0;
}

void RTSPShutdown()
{
    quit = true;
    CriticalSectionGuard guard(registryLock());
    for (SOCKET s : registry())
        if (!wakeBlockedSocket(s)) closedByShutdown().insert(s);
}
