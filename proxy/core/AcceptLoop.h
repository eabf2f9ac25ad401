// What the accept loops of both builds share (AcceptLoop.cpp, AcceptLoop_w32.cpp): the
// handling of a failed accept and the per-address admission of an accepted connection.
#pragma once

#include <cstdint>

#include "core/DescriptorLimit.h"
#include "core/WindowsIndependent.h"

// Logs the failure (throttled); out of descriptors, closes one waiting connection with the
// reserve's descriptor, or pauses 100 ms when there is none to close.
void HandleAcceptFailure(SOCKET listenSocket, int err, DescriptorReserve& reserve);

// Counts client for its address (in host order into address); over that address's limit the
// connection is closed and the refusal logged (throttled), and false returned.
bool AdmitConnection(SOCKET client, const sockaddr_in& peer, uint32_t& address);
