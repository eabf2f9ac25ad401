#include "session/UpstreamReader.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/LogUnit.h"
#include "core/mySoc.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

UpstreamReader::UpstreamReader(int sock)
    : sock_(sock), small_(new char[kHeadroom + kInitialRoom + 1]), buf_(small_.get()), room_(kInitialRoom)
{
}

void UpstreamReader::resize(size_t room)
{
    // The buffer of the initial size is kept: giving back a big frame's room allocates nothing,
    // and the thread that made the link keeps its buffer (a link poller thread that read the
    // frame would otherwise allocate it anew in its own heap, and the old one's pages would
    // stay with the link thread's).
    std::unique_ptr<char[]> grown;
    char* to = small_.get();
    if (room != kInitialRoom) {
        grown.reset(new char[kHeadroom + room + 1]);
        to = grown.get();
    }
    std::memcpy(to + kHeadroom, data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = to;
    big_ = std::move(grown);
    room_ = room;
}

int UpstreamReader::fill(bool wait)
{
    if (end_ == room_) return -1;  // callers make room first; never read past it
    const size_t free = room_ - end_;
    const int ask = free > 0x40000000 ? 0x40000000 : int(free);
    int got;
    if (wait) {
        drained_ = false;
        got = saferecv(sock_, data() + end_, ask, 0);
    } else {
        // A short read emptied the socket: asking again would only hear so. The caller's
        // poll says when more has come.
        if (drained_) {
            drained_ = false;
            return kWouldBlock;
        }
        got = saferecvNoWait(sock_, data() + end_, ask);
        if (got == kRecvWouldBlock) return kWouldBlock;
        drained_ = got > 0 && got < ask;
    }
    if (got > 0) end_ += size_t(got);
    return got;
}

bool UpstreamReader::makeRoom(size_t frameBytes)
{
    if (frameBytes > room_) {
        try {
            resize(frameBytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The unread bytes (none, or the start of a frame) move to the front, so that the next
    // read has all the room; what lies before them has been handled.
    if (begin_ > 0) {
        std::memmove(data(), data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return true;
}

UpstreamReader::Got UpstreamReader::wouldBlock()
{
    midFrame_ = true;
    return Got::WouldBlock;
}

UpstreamReader::Got UpstreamReader::next(bool wait)
{
    if (restoreAt_) {
        *restoreAt_ = restoreByte_;  // the first byte of what follows the last frame
        restoreAt_ = nullptr;
    }
    frame_ = nullptr;
    bodyLength_ = 0;
    // Not while a big frame is still arriving: it would only grow again.
    const bool resuming = std::exchange(midFrame_, false);
    if (!resuming && room_ > kInitialRoom && end_ - begin_ <= kInitialRoom) resize(kInitialRoom);

    // Bounded: every pass either consumes buffered bytes or reads more from the link.
    for (;;) {
        if (skip_ > 0) {
            const size_t have = end_ - begin_;
            const size_t drop = skip_ < have ? size_t(skip_) : have;
            begin_ += drop;
            skip_ -= drop;
            if (skip_ == 0) continue;
            begin_ = end_ = 0;
            const int got = fill(wait);
            if (got == kWouldBlock) return wouldBlock();
            if (got <= 0) return Got::End;
            continue;
        }
        const size_t have = end_ - begin_;
        if (have < qr::LENGTH_FIELD) {
            makeRoom(qr::LENGTH_FIELD);
            const int got = fill(wait);
            if (got == kWouldBlock) return wouldBlock();
            if (got <= 0) return Got::End;
            continue;
        }
        char* f = data() + begin_;
        const uint32_t n = qr::getBE32(reinterpret_cast<const uint8_t*>(f));
        // Empty frames and lengths with the top bit set carry no message.
        if (n == 0 || (n & 0x80000000u)) {
            begin_ += qr::LENGTH_FIELD;
            return Got::NoMessage;
        }
        const size_t frameBytes = qr::LENGTH_FIELD + size_t(n);
        if (have >= frameBytes) {
            begin_ += frameBytes;
            frame_ = f;
            bodyLength_ = n;
            restoreAt_ = f + frameBytes;  // inside the buffer: its spare byte at the latest
            restoreByte_ = *restoreAt_;
            *restoreAt_ = 0;
            return Got::Frame;
        }
        if (n > qr::FIXED_BODY_MAX && (n > kBigFrameMax || !makeRoom(frameBytes))) {
            logger.lprintf(LogUnit::LOG_ERR, "!!!BIG frame of %u bytes dropped\r\n", n);
            begin_ += qr::LENGTH_FIELD;
            skip_ = n;
            return Got::NoMessage;
        }
        makeRoom(frameBytes);
        const int bodyHad = int(end_ - begin_ - qr::LENGTH_FIELD);
        const int got = fill(wait);
        if (got == kWouldBlock) return wouldBlock();
        if (got <= 0) {
            // The link closed with part of a body read: logged as a short frame.
            if (got == 0 && bodyHad > 0)
                logger.lprintf(LogUnit::LOG_ERR,
                               n > qr::FIXED_BODY_MAX ? "!!!BIG iResult=%d packlen=%u\r\n"
                                                      : "!!! SMALL iResult=%d packlen=%u\r\n",
                               bodyHad, n);
            return Got::End;
        }
    }
}
