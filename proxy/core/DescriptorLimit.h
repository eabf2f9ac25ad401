// The descriptor limit of the process, and what the accept loops do when it is reached.
#pragma once

#include "core/WindowsIndependent.h"

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit now in
// force (0 where there is no such limit).
long RaiseDescriptorLimit();

// A descriptor held in reserve, so that an accept loop that ran out of descriptors can still
// take the waiting connection off the queue and close it at once: the client learns at once,
// and the queue does not fill up with connections nobody will serve.
class DescriptorReserve {
public:
    DescriptorReserve();
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Gives the reserve up, accepts one waiting connection and closes it, then takes the
    // reserve back. False when no connection could be taken off the queue.
    bool acceptAndClose(SOCKET listenSocket);

private:
    int spare_ = -1;
};
