// Frames waiting for one link's socket, written without ever blocking the writer. Control
// frames (replies, reports) are kept until written. Live media is bounded: a link that falls
// more than the bound behind loses the media it has not been sent yet and picks up again at the
// next key frame, as a live server does with a viewer that cannot keep up, so that one slow
// link never holds up the others of its camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace qsim {

class SendQueue {
public:
    explicit SendQueue(size_t mediaBound) : mediaBound_(mediaBound) {}

    // Queues a frame that must reach the link whole; returns its number for sent().
    uint64_t pushControl(std::string frame);
    // Queues a live media frame: its head (built for this link) and the payload all links of
    // the camera share. False when it was dropped because the link is behind.
    bool pushMedia(std::string head, std::shared_ptr<const std::string> payload, bool key);
    // Drops the media frames not begun yet (a run ended); a frame half written is finished.
    void dropUnsentMedia();

    enum class Flush { Done, Pending, Failed };
    // Writes what the socket takes now (MSG_DONTWAIT), whole frames in order.
    Flush flush(int fd);

    bool empty() const { return chunks_.empty(); }
    size_t bytes() const { return bytes_; }
    // Whether the frame of this number has been written whole (or dropped).
    bool sent(uint64_t number) const { return chunks_.empty() || chunks_.front().number > number; }
    // Media frames dropped since the link fell behind, and whether it is waiting for a key frame.
    uint64_t dropped() const { return dropped_; }
    bool skipping() const { return skipping_; }

private:
    struct Chunk {
        std::string head;
        std::shared_ptr<const std::string> payload;  // null for control frames
        size_t done = 0;                             // bytes of head + payload written
        uint64_t number = 0;
        bool media = false;
        size_t size() const { return head.size() + (payload ? payload->size() : 0); }
    };
    const size_t mediaBound_;
    std::deque<Chunk> chunks_;
    size_t bytes_ = 0;  // not written yet
    uint64_t queued_ = 0, dropped_ = 0;
    bool skipping_ = false;
};

}  // namespace qsim
