// The RTP packets of one message to one viewer, gathered so that they leave with
// one vectored send (interleaved) or one sendmmsg (UDP) instead of a call each.
//
// The packetizer writes every header in place in front of its piece, over the
// last bytes of the piece before it. A packet therefore stays where it is (no
// payload copy) except for its last kTailLen bytes, which are kept here before
// the next header can overwrite them; each packet goes out as two buffers:
// its head in the message buffer and its saved tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/WindowsIndependent.h"
#include "session/RtpPacketizer.h"

class PacketBatch {
public:
    // Enough for a 4 Mbit/s intra frame in one or two sends, small enough for the stack.
    static constexpr size_t kMaxPackets = 64;
    // One segmented datagram stays within what UDP carries (and the kernel's segment limit).
    static constexpr size_t kMaxSegmentedBytes = 65000;
    // The most the packetizer writes in front of a piece: interleave prefix, RTP
    // header and the three payload-header bytes of an H.265 fragment.
    static constexpr size_t kTailLen = rtp::kInterleavePrefixLen + rtp::kHeaderLen + 3;

    bool empty() const { return packets_ == 0; }
    bool full() const { return packets_ == kMaxPackets; }
    size_t packets() const { return packets_; }
    size_t bytes() const { return bytes_; }

    // Takes the packet as it is now; later writes in front of later pieces no longer change
    // what goes out for it. Must not be called when full().
    void add(rtp::Packet p);

    // All packets back to back, for a stream.
    std::span<const iovec> iovecs() const { return {iov_, iovCount_}; }
    // The packets as datagrams (msg_name left empty). With segment, each run of equal-size
    // packets (the last of a run may be shorter) goes as one message with UDP_SEGMENT, which
    // the kernel cuts into exactly those datagrams after one pass through the stack.
    std::span<mmsghdr> datagrams(bool segment);

    void clear()
    {
        packets_ = 0;
        iovCount_ = 0;
        bytes_ = 0;
    }

private:
    iovec iov_[2 * kMaxPackets];
    uint8_t firstIov_[kMaxPackets];
    uint16_t size_[kMaxPackets];
    alignas(cmsghdr) char control_[kMaxPackets][CMSG_SPACE(sizeof(uint16_t))];
    uint8_t tails_[kMaxPackets][kTailLen];
    mmsghdr msgs_[kMaxPackets];
    size_t packets_ = 0;
    size_t iovCount_ = 0;
    size_t bytes_ = 0;
};
