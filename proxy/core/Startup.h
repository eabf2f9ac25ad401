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
// False when RTSPShutdown has already closed s (Windows): the owner must not close it again.
bool UnregisterShutdownSocket(SOCKET s);

// Writes "XX:XX:XX:XX:XX:XX" of the network adapter (GetAdapterMac with
// ourAddress); false (and the buffer unchanged) when none qualifies.
bool getLocalMacAddress(char* mac, const char* ourAddress);

// Set by a service host (Windows) before executeMain: called each time a listener
// starts accepting, so the service can report itself running. Null in a console run.
extern void (*serviceListening)();
// Logs "Indicating SERVICE_RUNNING" and calls serviceListening when it is set.
void ReportListening();
