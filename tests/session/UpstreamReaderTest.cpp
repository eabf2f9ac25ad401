// The upstream link's buffered reader against a peer that writes frames in any split: every
// frame whole, in order, with its headroom and the byte past it writable, whatever the
// handler wrote there last time; read waiting on the link, or without waiting (as a link
// poller reads it) and going on from where the last read stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "session/UpstreamReader.h"
#include "upstream/QrFrame.h"
#include "upstream/qrproto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Got = UpstreamReader::Got;

Bytes frameOf(uint32_t bodyLen, uint8_t fill)
{
    Bytes f(4 + bodyLen, fill);
    qr::putBE32(f.data(), bodyLen);
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the reader delivered: 'F' and the frame's bytes, or 'N' for a length without a message.
struct Event {
    char kind;
    Bytes frame;
    bool operator==(const Event&) const = default;
};

struct Case {
    const char* name;
    Bytes stream;
    size_t chunk;      // the peer writes this many bytes at a time (0: all at once)
    bool closesEarly;  // the peer closes 100 bytes short of the stream's end
    std::vector<Event> expected;
};

// wait false: the reader never waits; on Got::WouldBlock the socket is polled, and
// wouldBlocks counts them.
std::vector<Event> readAll(const Bytes& stream, size_t chunk, size_t cut, bool wait, int& wouldBlocks)
{
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread peer([&] {
        const size_t total = stream.size() - cut;
        const size_t step = chunk ? chunk : total;
        for (size_t done = 0; done < total;) {
            const size_t n = std::min(step, total - done);
            const ssize_t w = ::send(sv[1], stream.data() + done, n, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += size_t(w);
            if (chunk) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::shutdown(sv[1], SHUT_WR);
    });
    std::vector<Event> got;
    UpstreamReader reader(sv[0]);
    for (int i = 0; i < 100000; ++i) {
        const Got g = reader.next(wait);
        if (g == Got::End) break;
        if (g == Got::WouldBlock) {
            EXPECT_FALSE(wait);
            ++wouldBlocks;
            pollfd p{sv[0], POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) break;
            continue;
        }
        if (g == Got::NoMessage) {
            got.push_back({'N', {}});
            continue;
        }
        auto* f = reinterpret_cast<uint8_t*>(reader.frame());
        const uint32_t n = reader.bodyLength();
        EXPECT_EQ(f[4 + n], 0) << "the byte past the body";
        got.push_back({'F', Bytes(f, f + 4 + n)});
        // As the media handlers do: an interleave prefix and RTP header in front, a zero after.
        std::memset(f - UpstreamReader::kHeadroom, 0xAB, UpstreamReader::kHeadroom);
        f[4 + n] = 0x55;
    }
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return got;
}

TEST(UpstreamReader, FramesWholeAndInOrderWhateverTheSplit)
{
    const Bytes a = frameOf(10, 1), b = frameOf(1, 2), c = frameOf(qr::FIXED_BODY_MAX, 3);
    const Bytes big = frameOf(300000, 4), bigger = frameOf(700000, 5), tiny = frameOf(3, 6);
    const Bytes empty = {0, 0, 0, 0}, topBit = {0x80, 0, 0, 0x10};
    const Bytes tooBig = frameOf(UpstreamReader::kBigFrameMax + 1, 7);
    const std::vector<Case> cases = {
        {"several frames in one read",
         concat({a, b, c, tiny}),
         0,
         false,
         {{'F', a}, {'F', b}, {'F', c}, {'F', tiny}}},
        {"every frame split across reads",
         concat({a, b, c, tiny}),
         7,
         false,
         {{'F', a}, {'F', b}, {'F', c}, {'F', tiny}}},
        {"lengths without a message",
         concat({empty, a, topBit, b}),
         3,
         false,
         {{'N', {}}, {'F', a}, {'N', {}}, {'F', b}}},
        {"big frames grow the buffer, small ones follow",
         concat({a, big, tiny, bigger, b}),
         0,
         false,
         {{'F', a}, {'F', big}, {'F', tiny}, {'F', bigger}, {'F', b}}},
        {"big frames split across reads", concat({big, tiny}), 4096, false, {{'F', big}, {'F', tiny}}},
        {"a frame above the limit is read past",
         concat({a, tooBig, tiny}),
         0,
         false,
         {{'F', a}, {'N', {}}, {'F', tiny}}},
        {"closed inside a body", concat({a, c}), 0, true, {{'F', a}}},
        {"closed inside a big body", concat({a, big}), 5000, true, {{'F', a}}},
        {"closed inside a length field", concat({a, Bytes{0, 0}}), 0, false, {{'F', a}}},
    };
    for (const bool wait : {true, false}) {
        for (const auto& t : cases) {
            SCOPED_TRACE(std::string(t.name) + (wait ? ", waiting" : ", without waiting"));
            int wouldBlocks = 0;
            EXPECT_EQ(readAll(t.stream, t.chunk, t.closesEarly ? 100 : 0, wait, wouldBlocks), t.expected);
            // A peer that writes in pieces leaves the reader in mid-frame many times over.
            if (!wait && t.chunk) {
                EXPECT_GT(wouldBlocks, 1);
            }
        }
    }
}

}  // namespace
