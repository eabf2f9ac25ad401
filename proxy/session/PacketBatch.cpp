#include "session/PacketBatch.h"

#include <cstring>

void PacketBatch::add(rtp::Packet p)
{
    const size_t tail = p.size() < kTailLen ? p.size() : kTailLen;
    const size_t head = p.size() - tail;
    firstIov_[packets_] = uint8_t(iovCount_);
    if (head > 0) iov_[iovCount_++] = iovec{const_cast<uint8_t*>(p.data()), head};
    std::memcpy(tails_[packets_], p.data() + head, tail);
    iov_[iovCount_++] = iovec{tails_[packets_], tail};
    bytes_ += p.size();
    ++packets_;
}

std::span<mmsghdr> PacketBatch::datagrams()
{
    for (size_t i = 0; i < packets_; ++i) {
        const size_t first = firstIov_[i];
        const size_t next = i + 1 < packets_ ? firstIov_[i + 1] : iovCount_;
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iov_[first];
        msgs_[i].msg_hdr.msg_iovlen = next - first;
    }
    return {msgs_, packets_};
}
