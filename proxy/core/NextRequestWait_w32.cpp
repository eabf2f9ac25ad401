// Windows: no waiting threads (the build has no epoll); every connection keeps its thread.
#include "core/NextRequestWait.h"

bool NothingArrived(SOCKET, int)
{
    return false;
}

bool NextRequestWaitOn()
{
    return false;
}

void ServeUntilIdle(std::unique_ptr<IdleConnection> c)
{
    c->serve(false);
}
