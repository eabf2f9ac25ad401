// Process start-up: settings, shared objects, listener threads and the main
// accept loop; and the orderly shutdown.
#pragma once

// Runs the whole proxy. 1 when the main listener cannot be set up, otherwise
// the number of connections still open when the final wait gave up.
int executeMain(int argc, char** argv);

#include "core/WindowsIndependent.h"

// Sets quit and wakes every loop blocked in accept or receive on a registered
// socket (listeners, the UDP and discovery sockets), so the process ends.
void RTSPShutdown();

// A thread that blocks in accept/recv on a long-lived socket registers it so
// RTSPShutdown can wake it; it unregisters before it closes the socket.
void RegisterShutdownSocket(SOCKET s);
void UnregisterShutdownSocket(SOCKET s);

// Writes "XX:XX:XX:XX:XX:XX" of the first non-loopback interface; false (and
// the buffer unchanged) when none qualifies.
bool getLocalMacAddress(char* mac);
