// The link's send queue on a socket pair with a small buffer: what a link that falls behind loses
// and what it keeps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "SendQueue.h"

namespace {

// The tests work with one thread on both ends: fds_[0] is the side the queue writes, fds_[1] the
// peer that reads only when drain() runs.
class SendQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        const int small = 4096;
        // The small buffer makes a 250000-byte frame stop part way in flush(), so that the tests
        // have a half-written frame to work with.
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    void TearDown() override
    {
        // A test that closes an end itself sets its entry to -1, so that the descriptor is not
        // closed twice.
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // Everything the peer can read now, while the queue writes the rest.
    std::string drain(qsim::SendQueue& q)
    {
        std::string got;
        char buf[65536];
        for (int i = 0; i < 10000; ++i) {
            const auto state = q.flush(fds_[0]);
            EXPECT_NE(state, qsim::SendQueue::Flush::Failed);
            const ssize_t r = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            // Done alone is not the end, because the last bytes may still sit in the socket; the
            // loop also needs a read that finds nothing. The 10000 rounds bound a queue that never
            // finishes.
            if (r <= 0 && state == qsim::SendQueue::Flush::Done) break;
        }
        return got;
    }
    static std::shared_ptr<const std::string> payload(char c, size_t n)
    {
        return std::make_shared<const std::string>(n, c);
    }
    int fds_[2];
};

TEST_F(SendQueueTest, BehindLinkLosesUnsentMediaUpToAKeyFrameAndKeepsControlFrames)
{
    qsim::SendQueue q(320000);
    ASSERT_TRUE(q.pushMedia("K1", payload('a', 250000), true));
    ASSERT_EQ(q.flush(fds_[0]), qsim::SendQueue::Flush::Pending) << "the socket took it all";
    // K1 and P1 make about 300000 bytes, under the bound of 320000; P2 would bring them to about
    // 400000.
    ASSERT_TRUE(q.pushMedia("P1", payload('b', 50000), false)) << "within the bound";
    const uint64_t report = q.pushControl("REPORT");
    EXPECT_FALSE(q.pushMedia("P2", payload('c', 100000), false)) << "beyond the bound";
    EXPECT_TRUE(q.skipping());
    EXPECT_FALSE(q.pushMedia("P3", payload('d', 10), false)) << "small, but not a key frame";
    EXPECT_FALSE(q.sent(report));

    // The frame half written is finished, the unsent P1 is gone, the control frame stays.
    EXPECT_EQ(drain(q), "K1" + std::string(250000, 'a') + "REPORT");
    EXPECT_TRUE(q.sent(report));
    // The count covers P1, which had been accepted and was taken out again, as well as the refused
    // P2 and P3.
    EXPECT_EQ(q.dropped(), 3u);

    // The queue is empty by now, so room alone does not end the skipping; K2 does.
    EXPECT_FALSE(q.pushMedia("P4", payload('e', 10), false)) << "still waiting for a key frame";
    EXPECT_TRUE(q.pushMedia("K2", payload('f', 10), true));
    EXPECT_FALSE(q.skipping());
    EXPECT_TRUE(q.pushMedia("P5", payload('g', 10), false));
    EXPECT_EQ(drain(q), "K2ffffffffffP5gggggggggg");
}

TEST_F(SendQueueTest, FrameLargerThanTheBoundPassesAnEmptyQueue)
{
    qsim::SendQueue q(1000);
    EXPECT_TRUE(q.pushMedia("P", payload('x', 5000), false));
    // One header byte and 5000 of payload, five times the bound: only the empty queue lets it in.
    EXPECT_EQ(drain(q).size(), 5001u);
}

TEST_F(SendQueueTest, EndedRunDropsOnlyWhatHasNotBegun)
{
    qsim::SendQueue q(1 << 20);
    ASSERT_TRUE(q.pushMedia("A", payload('a', 200000), true));
    ASSERT_EQ(q.flush(fds_[0]), qsim::SendQueue::Flush::Pending);
    ASSERT_TRUE(q.pushMedia("B", payload('b', 1000), false));
    q.pushControl("C");
    // A is partly on the wire and has to be finished, or the peer would lose its place in the byte
    // stream. B has not begun and goes.
    q.dropUnsentMedia();
    EXPECT_EQ(drain(q), "A" + std::string(200000, 'a') + "C");
    EXPECT_FALSE(q.skipping()) << "an ended run is not a link behind";
}

TEST_F(SendQueueTest, PeerGoneFails)
{
    qsim::SendQueue q(1000);
    q.pushControl("frame");
    ::close(fds_[1]);
    fds_[1] = -1;
    // Writing to a stream socket whose peer is gone raises SIGPIPE by default; the test process
    // survives only if the queue gets an error back instead.
    EXPECT_EQ(q.flush(fds_[0]), qsim::SendQueue::Flush::Failed);
}

}  // namespace
