#pragma once
// What the relay counts for its metrics listener. Bumped on the server's I/O thread, read by
// the listener's thread: relaxed atomics.
#include <string>

#include "metrics/Counter.h"

namespace qturn {

struct TurnStats {
    enum Transport { Tcp, Tls, kTransports };
    metrics::Gauge allocations[kTransports];
    metrics::Counter allocationsCreated[kTransports];
    metrics::Counter toPeerBytes, toPeerPackets, fromPeerBytes, fromPeerPackets;
    metrics::Counter authFailures;
    metrics::Counter permissions, channels;
    metrics::Counter quotaRefused, capacityRefused;

    // The exposition of the above and the process figures.
    std::string render() const;
};

}  // namespace qturn
