/*
 * Holds one link's frames as chunks and writes them to its socket in order, several per system
 * call. Both push methods number chunks from one rising counter and add to bytes_, the count of
 * unwritten bytes that pushMedia() weighs against the bound; flush() and dropUnsentMedia() take
 * bytes off again.
 */
#include "SendQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace qsim {

uint64_t SendQueue::pushControl(std::string frame)
{
    Chunk c;
    c.head = std::move(frame);
    const uint64_t number = c.number = ++queued_;
    bytes_ += c.size();
    chunks_.push_back(std::move(c));
    return number;
}

bool SendQueue::pushMedia(std::string head, std::shared_ptr<const std::string> payload, bool key)
{
    const size_t size = head.size() + payload->size();
    if (skipping_ && !key) {
        ++dropped_;
        return false;
    }
    // An empty queue takes a frame of any size, else one larger than the bound could never be
    // sent. With a bound of 1000 and 900 bytes waiting, a 400-byte key frame forces a drop; if 300
    // bytes of control frames remain, the total of 700 fits and the key frame is queued.
    if (bytes_ > 0 && bytes_ + size > mediaBound_) {
        // Behind: what has not left yet is stale, and the stream can only resume at a key frame.
        if (!skipping_) dropUnsentMedia();
        skipping_ = true;
        if (!key || (bytes_ > 0 && bytes_ + size > mediaBound_)) {
            ++dropped_;
            return false;
        }
    }
    skipping_ = false;
    Chunk c;
    c.head = std::move(head);
    c.payload = std::move(payload);
    c.media = true;
    c.number = ++queued_;
    bytes_ += size;
    chunks_.push_back(std::move(c));
    return true;
}

void SendQueue::dropUnsentMedia()
{
    for (auto it = chunks_.begin(); it != chunks_.end();) {
        // Removing a chunk already begun would leave the receiver with a cut frame and make it
        // misread what follows.
        if (it->media && it->done == 0) {
            bytes_ -= it->size();
            ++dropped_;
            it = chunks_.erase(it);
        } else {
            ++it;
        }
    }
}

SendQueue::Flush SendQueue::flush(int fd)
{
    constexpr size_t kMaxIov = 64;
    while (!chunks_.empty()) {
        iovec iov[kMaxIov];
        size_t n = 0;
        // A chunk needs up to two entries, head and payload, so both must still fit.
        for (auto it = chunks_.begin(); it != chunks_.end() && n + 2 <= kMaxIov; ++it) {
            size_t skip = it->done;
            const auto add = [&](const std::string& s) {
                if (skip >= s.size()) {
                    skip -= s.size();
                    return;
                }
                iov[n++] = {const_cast<char*>(s.data()) + skip, s.size() - skip};
                skip = 0;
            };
            add(it->head);
            if (it->payload) add(*it->payload);
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        const ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::Pending;
        if (r <= 0) return Flush::Failed;
        auto left = static_cast<size_t>(r);
        // The count may end inside a chunk: whole chunks are removed, and done marks where the
        // next flush() resumes.
        bytes_ -= left;
        while (left > 0) {
            Chunk& c = chunks_.front();
            const size_t rest = c.size() - c.done;
            if (left < rest) {
                c.done += left;
                return Flush::Pending;
            }
            left -= rest;
            chunks_.pop_front();
        }
    }
    return Flush::Done;
}

}  // namespace qsim
