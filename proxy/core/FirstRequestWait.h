// Accepted connections wait here, all in one poll set and without a thread of their own,
// until the receive loop can frame their first request without waiting (a blank line, an
// interleaved frame, or a full header has arrived). Then the connection gets its thread,
// which reads exactly what it would have read at once. A connection that closes first, or
// has not sent that much within the first-request deadline, is closed here. Idle and
// trickling connections thus cost a descriptor each, not a thread.
#pragma once

#include <cstdint>

#include "core/WindowsIndependent.h"

// Starts the waiting room before the first connection arrives, so that a connection never
// waits for its thread and the process's threads and descriptors at rest stay the same.
void StartFirstRequestWait();

// Takes over client, admitted (and counted) for peer, an IPv4 address in host order;
// connectionThread is started with the socket cast through intptr_t.
void WaitForFirstRequest(SOCKET client, uint32_t peer, void (*connectionThread)(void*));

// Without waiting: the first request is there (or more than it may take), so the receive
// loop can frame it at once.
bool FirstRequestArrived(SOCKET client);

// Connections waiting now (tests and the console).
int ConnectionsWaitingForFirstRequest();
