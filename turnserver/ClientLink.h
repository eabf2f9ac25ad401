#pragma once
// What a TurnSession needs from the stream that carries it (TCP or TLS).
#include <cstdint>
#include <span>

namespace qturn {

class ClientLink {
public:
    virtual ~ClientLink() = default;
    // Responses: always queued; a client that does not read them is disconnected.
    virtual void sendControl(std::span<const uint8_t> message) = 0;
    // Relayed data (ChannelData or a Data indication), padded to four bytes; dropped like a
    // lost datagram when the client's queue is full. head and payload are sent back to back.
    virtual void sendMedia(std::span<const uint8_t> head, std::span<const uint8_t> payload) = 0;
    // The session gained or lost its allocation (connections without one time out).
    virtual void allocationChanged(bool active) = 0;
    virtual void closeLink() = 0;
    // Carried by TLS (counted apart in the metrics).
    virtual bool secure() const { return false; }
};

}  // namespace qturn
