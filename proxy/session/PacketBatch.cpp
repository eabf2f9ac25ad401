/*
 * Collects packets as lists of buffers and lays message headers over them. add() extends the
 * buffer list, and datagrams() groups neighbouring packets into messages that point into it, so
 * its result holds only while the batch stays in place and unchanged.
 */
#include "session/PacketBatch.h"

#include <cstring>

void PacketBatch::add(rtp::Packet p)
{
    const size_t tail = p.size() < kTailLen ? p.size() : kTailLen;
    const size_t head = p.size() - tail;
    // A packet of at most kTailLen bytes takes one buffer instead of two, so the index cannot be
    // computed from the packet number.
    firstIov_[packets_] = uint8_t(iovCount_);
    size_[packets_] = uint16_t(p.size());
    if (head > 0) iov_[iovCount_++] = iovec{const_cast<uint8_t*>(p.data()), head};
    std::memcpy(tails_[packets_], p.data() + head, tail);
    iov_[iovCount_++] = iovec{tails_[packets_], tail};
    bytes_ += p.size();
    ++packets_;
}

std::span<mmsghdr> PacketBatch::datagrams(bool segment)
{
    size_t n = 0;
    for (size_t i = 0; i < packets_; ++n) {
        // With segment, sizes 1400, 1400, 600, 1400 give two messages: the first three packets,
        // then the last alone.
        const size_t size = size_[i];
        size_t end = i + 1;
        size_t bytes = size;
        // Equal sizes, then at most one shorter packet to close the run.
        while (segment && end < packets_ && size_[end] <= size && bytes + size_[end] <= kMaxSegmentedBytes) {
            bytes += size_[end];
            if (size_[end++] < size) break;
        }
        mmsghdr& m = msgs_[n];
        m = mmsghdr{};
        m.msg_hdr.msg_iov = &iov_[firstIov_[i]];
        m.msg_hdr.msg_iovlen = (end < packets_ ? firstIov_[end] : iovCount_) - firstIov_[i];
        if (end - i > 1) {
            m.msg_hdr.msg_control = control_[n];
            m.msg_hdr.msg_controllen = sizeof control_[n];
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t gso = uint16_t(size);
            std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        }
        i = end;
    }
    return {msgs_, n};
}
