// WebSocket framing over a socket pair: what getFrame accepts, answers and refuses, what
// makeFrame writes; gzip inflation.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "WsClientFrames.h"
#include "core/mySoc.h"
#include "websocket/webSocket.h"
#include "websocket/zTools.h"

namespace {

using Bytes = std::string;
using wstest::clientFrame;

class Pair : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        soc.sock = sv[0];
        peer = sv[1];
        // A broken implementation must not hang the test.
        timeval tv{2, 0};
        ::setsockopt(soc.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override
    {
        if (soc.sock >= 0) ::close(soc.sock);
        ::close(peer);
    }
    void put(const Bytes& b) { ASSERT_EQ(::send(peer, b.data(), b.size(), 0), ssize_t(b.size())); }
    Bytes received(int ms = 50)
    {
        Bytes out;
        char buf[70000];
        pollfd p{peer, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1) {
            const ssize_t r = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }
    void drainOurSide()
    {
        char buf[4096];
        while (::recv(soc.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
    }
    int read(std::string& msg, int capacity = ws::MESSAGE_ROOM)
    {
        std::vector<char> buf(size_t(capacity) + 16, '\x55');
        int len = -1;
        const int r = getFrame(buf.data(), len, soc, capacity);
        EXPECT_EQ(buf[size_t(capacity)], '\x55') << "wrote past the capacity";
        msg.assign(buf.data(), len > 0 ? size_t(len) : 0);
        if (r == ws::OP_BINARY || r == ws::OP_TEXT) {
            EXPECT_EQ(buf[size_t(len)], 0) << "no NUL after the message";
        }
        return r;
    }

    mySoc soc{'R'};
    int peer = -1;
};

TEST_F(Pair, MakeFrameHeaders)
{
    struct Case {
        int len;
        Bytes head;
    } cases[] = {
        {0, Bytes("\x82\x00", 2)},
        {125, Bytes("\x82\x7d", 2)},
        {126, Bytes("\x82\x7e\x00\x7e", 4)},
        {65535, Bytes("\x82\x7e\xff\xff", 4)},
        {65536, Bytes("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<unsigned char> data(size_t(c.len));
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        std::thread writer(
            [&] { EXPECT_EQ(makeFrame(0x82, data.data(), c.len, soc), int(c.head.size()) + c.len); });
        Bytes got;
        for (int i = 0; i < 100 && got.size() < c.head.size() + size_t(c.len); ++i) got += received(20);
        writer.join();
        ASSERT_EQ(got.size(), c.head.size() + size_t(c.len));
        EXPECT_EQ(got.substr(0, c.head.size()), c.head);
        EXPECT_EQ(got.substr(c.head.size()), std::string(data.begin(), data.end()));
    }
}

TEST_F(Pair, MakeFrameOnClosedSocketFails)
{
    ::close(soc.sock);
    soc.sock = -1;
    const unsigned char d[3] = {1, 2, 3};
    EXPECT_EQ(makeFrame(0x82, d, 3, soc), -1);
}

// Messages that are read whole: lengths in every encoding, fragments, control frames
// in between, text.
TEST_F(Pair, MessagesAccepted)
{
    const std::string big(5000, 'x');
    struct Case {
        const char* name;
        Bytes wire;
        int op;
        std::string msg;
        Bytes reply;  // what the client receives back
    } cases[] = {
        {"binary 7-bit length", clientFrame(0x82, "hello"), ws::OP_BINARY, "hello", ""},
        {"binary 16-bit length", clientFrame(0x82, big), ws::OP_BINARY, big, ""},
        {"126 bytes", clientFrame(0x82, std::string(126, 'q')), ws::OP_BINARY, std::string(126, 'q'), ""},
        {"64-bit length form", clientFrame(0x82, "abc", true, 8), ws::OP_BINARY, "abc", ""},
        {"text", clientFrame(0x81, "hi"), ws::OP_TEXT, "hi", ""},
        {"empty binary", clientFrame(0x82, ""), ws::OP_BINARY, "", ""},
        {"fragments joined, first opcode",
         clientFrame(0x02, "ab") + clientFrame(0x00, "cd") + clientFrame(0x80, "ef"), ws::OP_BINARY, "abcdef",
         ""},
        {"ping inside a fragmented message",
         clientFrame(0x02, "ab") + clientFrame(0x89, "p!") + clientFrame(0x80, "cd"), ws::OP_BINARY, "abcd",
         Bytes("\x8a\x02p!", 4)},
        {"ping answered with its payload", clientFrame(0x89, "ping-data"), ws::OP_PING, "",
         Bytes("\x8a\x09ping-data", 11)},
        {"pong accepted", clientFrame(0x8a, "x"), ws::OP_PONG, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.wire);
        std::string msg;
        EXPECT_EQ(read(msg), c.op);
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(received(), c.reply);
    }
}

// Frames that end the session, without reading past the buffer.
TEST_F(Pair, FramesRefused)
{
    Bytes msb = clientFrame(0x82, "abc", true, 8);
    msb[2] = char(0x80);
    struct Case {
        const char* name;
        Bytes wire;
        int capacity;
    } cases[] = {
        {"unmasked", clientFrame(0x82, "abc", false), ws::MESSAGE_ROOM},
        {"RSV1 set", clientFrame(0xc2, "abc"), ws::MESSAGE_ROOM},
        {"RSV3 set", clientFrame(0x92, "abc"), ws::MESSAGE_ROOM},
        {"reserved data opcode", clientFrame(0x83, "abc"), ws::MESSAGE_ROOM},
        {"reserved control opcode", clientFrame(0x8b, "abc"), ws::MESSAGE_ROOM},
        {"64-bit length with top bit", msb, ws::MESSAGE_ROOM},
        {"longer than the buffer", clientFrame(0x82, std::string(100, 'z')), 100},
        {"fragments longer than the buffer",
         clientFrame(0x02, std::string(60, 'z')) + clientFrame(0x80, std::string(40, 'z')), 100},
        {"ping longer than 125", clientFrame(0x89, std::string(126, 'p')), ws::MESSAGE_ROOM},
        {"fragmented ping", clientFrame(0x09, "p"), ws::MESSAGE_ROOM},
        {"continuation without a start", clientFrame(0x80, "abc"), ws::MESSAGE_ROOM},
        {"new message inside a fragmented one", clientFrame(0x02, "ab") + clientFrame(0x82, "cd"),
         ws::MESSAGE_ROOM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.wire);
        std::string msg;
        EXPECT_EQ(read(msg, c.capacity), ws::ERR_FRAME);
        drainOurSide();  // what is left of the refused frame
    }
    // A length field of 2^62 is refused before anything is read into the buffer.
    Bytes huge = clientFrame(0x82, "", true, 8);
    huge[2] = 0x40;
    put(huge);
    std::string msg;
    EXPECT_EQ(read(msg), ws::ERR_FRAME);
}

TEST_F(Pair, FrameSplitByteByByteIsJoined)
{
    const Bytes wire = clientFrame(0x82, std::string(300, 'k'));
    std::thread writer([&] {
        for (char c : wire) {
            ::send(peer, &c, 1, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string msg;
    EXPECT_EQ(read(msg), ws::OP_BINARY);
    writer.join();
    EXPECT_EQ(msg, std::string(300, 'k'));
}

TEST_F(Pair, ConnectionEndingInsideAFrame)
{
    struct Case {
        const char* name;
        Bytes wire;
        int result;
    } cases[] = {
        {"one header byte", Bytes("\x82", 1), ws::ERR_FRAME},
        {"no mask", Bytes("\x82\x85", 2), ws::ERR_SHORT},
        {"half the payload", clientFrame(0x82, "hello").substr(0, 8), ws::ERR_SHORT},
        {"half the extended length", Bytes("\x82\xfe\x01", 3), ws::ERR_SHORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        mySoc s{'R'};
        s.sock = sv[0];
        ASSERT_EQ(::send(sv[1], c.wire.data(), c.wire.size(), 0), ssize_t(c.wire.size()));
        ::shutdown(sv[1], SHUT_WR);
        char buf[64];
        int len = -1;
        EXPECT_EQ(getFrame(buf, len, s, sizeof buf), c.result);
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST_F(Pair, CloseIsAnsweredAndTheSocketClosed)
{
    put(clientFrame(0x88, ""));
    std::string msg;
    EXPECT_EQ(read(msg), ws::OP_CLOSE);
    EXPECT_EQ(soc.sock, -1);
    EXPECT_EQ(received(), Bytes("\x88\x00", 2));
}

std::string gzip(const std::string& in)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(FullInflate, GrowsAndRefusesNonGzip)
{
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 31 + i / 7) % 26);
    const std::string packed = gzip(content);
    unsigned outLen = 0;
    char* out = FullInflate(packed.data(), unsigned(packed.size()), outLen);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outLen, 100000u);
    EXPECT_EQ(std::string(out, outLen), content);
    delete[] out;

    const std::string small = gzip("file1\nfile2\n");
    out = FullInflate(small.data(), unsigned(small.size()), outLen);
    EXPECT_EQ(std::string(out, outLen), "file1\nfile2\n");
    delete[] out;

    out = FullInflate("plain text, no gzip", 19, outLen);
    EXPECT_EQ(outLen, 0u);
    delete[] out;
}

}  // namespace
