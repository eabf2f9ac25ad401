#pragma once
// The receive side of an upstream link: QRPLAY frames read from the socket into one
// reusable buffer, as many per recv as have arrived, instead of two recv calls and, for
// the larger frames, an allocation per frame.
#include <cstddef>
#include <cstdint>
#include <memory>

class UpstreamReader {
public:
    // Bytes kept writable in front of every frame (media handlers write an interleave
    // prefix and an RTP header there).
    static constexpr size_t kHeadroom = 16;
    // Room for the length field and a body of up to qr::FIXED_BODY_MAX (nineteen frames
    // in twenty of a 4 Mbit/s camera). A larger frame grows the buffer to its size, and the
    // buffer goes back to this size once it holds no more than this: kept grown, every
    // link would hold its largest intra frame (about 130 KB at 4 Mbit/s) for its lifetime.
    static constexpr size_t kInitialRoom = 20000;
    // Frames above this are not held in memory: read past and dropped, so that no length
    // field can make the proxy allocate without bound.
    static constexpr uint32_t kBigFrameMax = 16u << 20;

    enum class Got {
        Frame,       // frame/bodyLength below hold a whole frame
        NoMessage,   // a length field without a message (empty, top bit set, or too big)
        End,         // the link closed or failed
        WouldBlock,  // next(false) only: nothing whole has arrived yet; what has is kept
    };

    explicit UpstreamReader(int sock);

    // The next length field from the link. For Got::Frame, frame points at its length
    // field, with kHeadroom writable bytes in front and one writable byte (a zero) after
    // the body; all of it stays valid and writable until the next call. With wait false the
    // link is never waited on: Got::WouldBlock once the socket has nothing more, and the
    // next call goes on from where this one stopped.
    Got next(bool wait = true);
    char* frame() const { return frame_; }
    uint32_t bodyLength() const { return bodyLength_; }

private:
    static constexpr int kWouldBlock = -3;
    // One recv into the free room: bytes read, 0 at the link's close, kWouldBlock (wait
    // false), or another value below 0 on an error.
    int fill(bool wait);
    Got wouldBlock();
    bool makeRoom(size_t frameBytes);
    void resize(size_t room);
    char* data() const { return buf_ + kHeadroom; }

    int sock_;
    // Each kHeadroom, its room, one spare byte: small_ kInitialRoom, big_ (while a frame needs
    // more) room_; buf_ is the one in use.
    std::unique_ptr<char[]> small_;
    std::unique_ptr<char[]> big_;
    char* buf_;
    size_t room_;
    size_t begin_ = 0;  // unread bytes are data()[begin_, end_)
    size_t end_ = 0;
    uint64_t skip_ = 0;          // bytes of a dropped frame still to read past
    char* restoreAt_ = nullptr;  // the byte past the last frame, zeroed for its handlers
    char restoreByte_ = 0;
    bool midFrame_ = false;  // the last call returned Got::WouldBlock: its frame is still coming
    bool drained_ = false;   // a read without waiting got less than it asked: the socket is empty
    char* frame_ = nullptr;
    uint32_t bodyLength_ = 0;
};
