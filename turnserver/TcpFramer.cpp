/*
 * Sizes the first frame of a byte stream from at most eight header bytes, copying nothing and
 * keeping no state between calls.
 */
#include "TcpFramer.h"

#include "StunMessage.h"

namespace qturn {

Frame nextFrame(std::span<const uint8_t> b)
{
    Frame f;
    if (b.empty()) return f;
    const uint8_t top = b[0] >> 6;
    if (top >= 2) return {Frame::Invalid};
    if (b.size() < 4) return f;
    const size_t length = getBE16(&b[2]);
    if (top == 0) {
        if (length % 4 != 0) return {Frame::Invalid};
        if (b.size() >= 8 && getBE32(&b[4]) != kMagicCookie) return {Frame::Invalid};
        f.size = kStunHeaderSize + length;
        f.payload = f.size;
        f.kind = b.size() >= f.size ? Frame::Stun : Frame::Incomplete;
        return f;
    }
    f.channel = getBE16(&b[0]);
    f.payload = length;
    // Padding counts towards size but not payload: length 5 gives 4 + 8 = 12 bytes to consume.
    f.size = 4 + ((length + 3) & ~size_t(3));
    f.kind = b.size() >= f.size ? Frame::ChannelData : Frame::Incomplete;
    return f;
}

}  // namespace qturn
