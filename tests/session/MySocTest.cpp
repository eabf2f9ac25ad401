/*
 * Exercises the socket wrappers and the logging of outgoing data over local socket pairs. A test
 * hands one end to a mySoc or to the receive functions and uses the other as the remote peer,
 * while LogCapture collects what the logger writes. The OutgoingLog tests call LogOutgoing
 * directly, with a plain number in place of a socket, to check how text, binary messages and
 * interleaved frames appear under different log classes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "LogCapture.h"
#include "core/mySoc.h"
#include "upstream/qrproto.h"

namespace {

// Owns both descriptors and closes those still set. A test that gives one to a mySoc sets the
// member to -1, otherwise the number would be closed twice and could by then belong to another
// socket. Both stay -1 if socketpair fails.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair()
    {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

TEST(MySoc, ClosedSocketSendFailsAndCloseIsIdempotent)
{
    LogCapture log(LogUnit::LOG_MSG);
    mySoc s('V');
    EXPECT_EQ(SafeSend(&s, "OPTIONS x\n", 10, false), -1);
    EXPECT_NE(log.read().find("->"), std::string::npos);  // logged as sent all the same
    // The socket was not opened in this test, yet closing and shutting down report success, so
    // cleanup code can run them repeatedly.
    EXPECT_EQ(Safeclosesocket(&s), 0);
    EXPECT_EQ(SafeShutdown(&s, SD_BOTH), 0);
    EXPECT_EQ(SafeShutdownclosesocket(&s, SD_BOTH), 0);
}

TEST(MySoc, CloseMarksSocketClosed)
{
    SocketPair p;
    mySoc s('R');
    s.sock = p.a;
    p.a = -1;
    EXPECT_EQ(SafeSend(&s, "abc", 3, true), 3);
    Safeclosesocket(&s);
    EXPECT_EQ(s.sock, -1);
    char c;
    EXPECT_EQ(::recv(p.b, &c, 1, 0), 1);  // what was sent before the close arrives
    EXPECT_EQ(SafeSend(&s, "x", 1, true), -1);
}

TEST(MySoc, SaferecvWaitAllReturnsWhatArrivedBeforeClose)
{
    SocketPair p;
    ASSERT_EQ(::send(p.b, "abc", 3, 0), 3);
    ::shutdown(p.b, SHUT_WR);
    char buf[4];
    // Asks for 4 bytes while 3 arrive before the peer shuts down its sending side: the short count
    // is returned, and the end of the stream shows as 0 on the next call.
    EXPECT_EQ(saferecvAll(p.a, buf, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(saferecv(p.a, buf, 4, 0), 0);
}

TEST(MySoc, SaferecvTimeoutIsMinusTwo)
{
    SocketPair p;
    // 100000 microseconds, so the receive gives up after a tenth of a second because the peer
    // sends nothing. The -2 keeps a timeout apart from the -1 of a bad descriptor below.
    timeval tv{0, 100000};
    ASSERT_EQ(::setsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    LogCapture log(LogUnit::LOG_INFO);
    char buf[4];
    EXPECT_EQ(saferecv(p.a, buf, 4, MSG_WAITALL), -2);
    EXPECT_NE(log.read().find("saferecv Socket timeout  ERR"), std::string::npos);
    EXPECT_EQ(saferecv(-1, buf, 4, 0), -1);
}

TEST(MySoc, ClientRepliesGoToAllThreeLogs)
{
    SocketPair p;
    LogCapture log(LogUnit::LOG_MSG | LogUnit::LOG_HTTP);
    mySoc s('R');
    s.sock = p.a;
    p.a = -1;
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    ASSERT_EQ(SafeSend(&s, reply.data(), static_cast<int>(reply.size()), false),
              static_cast<int>(reply.size()));
    // The literal is split because a hex escape takes in all hex digits that follow, and a and b
    // are hex digits. The explicit length 6 is needed since the data contains zero bytes.
    const std::string frame("$\x00\x00\x02"
                            "ab",
                            6);
    ASSERT_EQ(SafeSend(&s, frame.data(), 6, false), 6);
    EXPECT_EQ(log.read("HTTP.log"), reply + frame);  // byte for byte, frames included
    EXPECT_NE(log.read("hddrdbg.log").find("^ sent\r\nRTSP/1.0 200 OK\r\nCSeq: 2"), std::string::npos)
        << log.read("hddrdbg.log");
    const std::string msgs = log.read();
    EXPECT_NE(msgs.find("28b -> RTSP/1.0 200 OK\r\n"), std::string::npos) << msgs;
    EXPECT_EQ(msgs.find("6b ->"), std::string::npos);  // interleaved frames never
    Safeclosesocket(&s);
}

class OutgoingLog : public ::testing::Test {
protected:
    // Runs once before the tests of this suite, which expect message names such as ERROR and
    // PASS_THROUGH_V2 in the log.
    static void SetUpTestSuite() { QRPROTO_PopulateNames(); }
};

TEST_F(OutgoingLog, MsgClassFirstLinesAndFrameNames)
{
    LogCapture log(LogUnit::LOG_MSG);
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    LogOutgoing(7, reply.data(), static_cast<int>(reply.size()));
    LogOutgoing(7, "no line end", 11);
    // Binary messages start with a 4-byte big-endian count of the bytes after it: 2 here, for 6 in
    // total. The last byte 0xfb is logged as a signed value, -5.
    const unsigned char error[] = {0, 0, 0, 2, 3, 0xfb};
    LogOutgoing(8, reinterpret_cast<const char*>(error), 6);
    const unsigned char pass[] = {0, 0, 0, 3, 254, 3, 1};
    LogOutgoing(8, reinterpret_cast<const char*>(pass), 7);
    const unsigned char keepAlive[] = {0, 0, 0, 1, 5};
    LogOutgoing(8, reinterpret_cast<const char*>(keepAlive), 5);
    LogOutgoing(8,
                "$\x00\x00\x04"
                "abcd",
                8);

    const std::string text = log.read();
    EXPECT_NE(text.find("s    7    28b -> RTSP/1.0 200 OK\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("no line end"), std::string::npos);
    EXPECT_NE(text.find("s    8     6b -> ERROR 3 -5\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("s    8     7b -> PASS_THROUGH_V2 254 Capabilities\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("PLAYER_REPORT"), std::string::npos);  // keep-alives are not logged
    EXPECT_EQ(text.find("$"), std::string::npos);
}

TEST_F(OutgoingLog, FmsgDumpsFramesInHex)
{
    LogCapture log(LogUnit::LOG_FMSG);
    // The count is 14, so 4 + 14 = 18 bytes. The dump puts 16 bytes on a row with a wider gap
    // after the eighth, which leaves 10 and 11 for the second row.
    unsigned char frame[18] = {0, 0, 0, 14, 5};
    for (int i = 5; i < 18; ++i) frame[i] = static_cast<unsigned char>(i);
    LogOutgoing(9, reinterpret_cast<const char*>(frame), 18);
    const std::string text = log.read();
    const std::string dump = "s    9    18b -> PLAYER_REPORT 5\n"
                             " 00 00 00 0e 05 05 06 07  08 09 0a 0b 0c 0d 0e 0f \r\n"
                             " 10 11 \r\n";
    EXPECT_NE(text.find(dump), std::string::npos) << text;

    const std::string longText(2500, 'x');
    LogOutgoing(9, longText.data(), static_cast<int>(longText.size()));
    // The header line with the size is still written; just the content is replaced by the note.
    EXPECT_NE(log.read().find("2500b ->\ntoo long to print\r\n"), std::string::npos);
}

}  // namespace
