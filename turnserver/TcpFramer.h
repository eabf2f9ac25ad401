#pragma once
// Splits a TCP/TLS byte stream into STUN messages and ChannelData frames (RFC 5766 11.5:
// ChannelData over a stream is padded to a multiple of four bytes).
#include <cstddef>
#include <cstdint>
#include <span>

namespace qturn {

// Largest frame accepted: a STUN message with the largest length a header can carry.
constexpr size_t kMaxFrame = 20 + 65532;

struct Frame {
    enum Kind { Incomplete, Stun, ChannelData, Invalid } kind = Incomplete;
    size_t size = 0;     // bytes to consume, padding included
    size_t payload = 0;  // ChannelData: the data length; STUN: the whole message
    uint16_t channel = 0;
};

// Looks at the start of the buffered bytes. Incomplete also reports in `size` how many
// bytes the frame needs when its header is known (0 otherwise). Invalid means the stream
// cannot be resynchronised and the connection should close.
Frame nextFrame(std::span<const uint8_t> buffered);

}  // namespace qturn
