// Windows: every accepted connection gets its thread at once.
#include "core/FirstRequestWait.h"

#include "core/ConnectionAdmission.h"
#include "core/LogUnit.h"

void StartFirstRequestWait() {}

void WaitForFirstRequest(SOCKET client, uint32_t peer, void (*connectionThread)(void*))
{
    if (!StartAdmittedConnection(static_cast<intptr_t>(client), peer, connectionThread)) {
        logger.lprintf(LogUnit::LOG_ERR, "s%5d receive thread could not be started\r\n",
                       static_cast<int>(client));
        closesocket(client);
    }
}

bool FirstRequestArrived(SOCKET)
{
    return true;  // nothing waits here: every connection gets its thread at once
}

int ConnectionsWaitingForFirstRequest()
{
    return 0;
}
