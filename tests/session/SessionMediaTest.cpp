// PACKET_DATA and GPS messages through a Session to a client socket pair (or a
// loopback UDP receiver), checking the RTP packets that come out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "core/Config.h"
#include "core/UdpSocket.h"
#include "session/GpsKlv.h"
#include "session/RtpPacketizer.h"
#include "session/Session.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes nal(uint8_t header, size_t len)
{
    Bytes n(len);
    n[0] = header;
    for (size_t i = 1; i < len; ++i) n[i] = uint8_t(i);
    return n;
}

// A PACKET_DATA frame with spare bytes in front, as the upstream receiver keeps them.
struct Message {
    Bytes storage;
    char* frame() { return reinterpret_cast<char*>(storage.data() + 16); }
    uint32_t body() const { return uint32_t(storage.size() - 16 - 4); }

    static Message video(uint8_t streamId, uint32_t ms, const std::vector<Bytes>& units, int payloadDelta = 0)
    {
        Bytes payload;
        for (const Bytes& u : units) {
            put32(payload, uint32_t(u.size()));
            payload.insert(payload.end(), u.begin(), u.end());
        }
        return make(streamId, ms, payload, payloadDelta);
    }
    static Message make(uint8_t streamId, uint32_t ms, const Bytes& payload, int payloadDelta = 0)
    {
        Message m;
        m.storage.assign(16, 0xAA);
        put32(m.storage, uint32_t(10 + payload.size()));
        m.storage.push_back(6);
        m.storage.push_back(streamId);
        put32(m.storage, ms);
        put32(m.storage, uint32_t(int(payload.size()) + payloadDelta));
        m.storage.insert(m.storage.end(), payload.begin(), payload.end());
        return m;
    }
};

struct Rtp {
    uint8_t channel;
    bool marker;
    uint8_t pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    Bytes payload;
};

Rtp parseRtp(const uint8_t* p, size_t len, uint8_t channel)
{
    Rtp r{channel,
          bool(p[1] & 0x80),
          uint8_t(p[1] & 0x7F),
          uint16_t(p[2] << 8 | p[3]),
          uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7],
          uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11],
          Bytes(p + 12, p + len)};
    return r;
}

// What arrives on a stream socket until it stays quiet for quietMs (or ends).
Bytes readUntilQuiet(int fd, int quietMs)
{
    Bytes buf;
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) break;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
    }
    return buf;
}

std::vector<Rtp> parseInterleaved(const Bytes& buf)
{
    std::vector<Rtp> out;
    for (size_t pos = 0; pos < buf.size();) {
        EXPECT_EQ(buf[pos], '$');
        if (buf[pos] != '$' || pos + 4 > buf.size()) break;
        const size_t len = size_t(buf[pos + 2] << 8 | buf[pos + 3]);
        if (pos + 4 + len > buf.size()) break;
        out.push_back(parseRtp(&buf[pos + 4], len, buf[pos + 1]));
        pos += 4 + len;
    }
    return out;
}

// The NAL units of one track rebuilt from its packets: single NAL unit packets as they
// are, H.264 FU-A and H.265 FU fragments joined again.
std::vector<Bytes> reassemble(const std::vector<Rtp>& pkts, bool h265)
{
    std::vector<Bytes> units;
    for (const Rtp& p : pkts) {
        const Bytes& d = p.payload;
        const size_t hdrLen = h265 ? 3 : 2;  // payload header + FU header
        const bool fu = d.size() > hdrLen && (h265 ? ((d[0] >> 1) & 0x3F) == 49 : (d[0] & 0x1F) == 28);
        if (!fu) {
            units.push_back(d);
            continue;
        }
        const uint8_t se = d[hdrLen - 1];
        if (se & 0x80) {
            if (h265)
                units.push_back({uint8_t((d[0] & 0x81) | ((se & 0x3F) << 1)), d[1]});
            else
                units.push_back({uint8_t((d[0] & 0xE0) | (se & 0x1F))});
        } else if (units.empty()) {
            ADD_FAILURE() << "fragment without a start";
            continue;
        }
        units.back().insert(units.back().end(), d.begin() + long(hdrLen), d.end());
    }
    return units;
}

// A unit whose bytes also tell which unit they belong to, so a piece that went to the
// wrong place or a tail overwritten by a later header shows.
Bytes unit(std::initializer_list<uint8_t> header, size_t len, size_t index)
{
    Bytes n(len);
    for (size_t i = 0; i < len; ++i) n[i] = uint8_t(i * 7 + index * 13 + (i >> 8));
    std::copy(header.begin(), header.end(), n.begin());
    return n;
}

// A loopback receiver standing for a UDP player, with the shared socket to reach it.
struct UdpPlayer {
    int shared = socket(AF_INET, SOCK_DGRAM, 0);
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    UdpPlayer()
    {
        const int big = 1 << 20;
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        UDPClientSocket = shared;
    }
    ~UdpPlayer()
    {
        UDPClientSocket = -1;
        close(shared);
        close(client);
    }
    std::vector<Rtp> received() const
    {
        std::vector<Rtp> pkts;
        uint8_t buf[65536];
        for (pollfd p{client, POLLIN, 0}; poll(&p, 1, 200) == 1;) {
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n < 12) break;
            pkts.push_back(parseRtp(buf, size_t(n), 0));
        }
        return pkts;
    }
};

class SessionMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = config;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        s = std::make_unique<Session>();
        s->clientSoc.sock = fds[0];
        s->request.intraMs = -1;  // no intra-frame requests unless a test asks
        copyConnection("127.0.0.1");
        Track& v = s->tracks[2];
        v.videoStreamId = 1;
        v.videoCodec = 1;
        v.clientPort = -1;
        v.channel = 0;
        v.ssrc = 0x2A;
        v.sequence = 1;
        v.timestampOffset = 1;
        Track& a = s->tracks[1];
        a.audioStreamId = 2;
        a.clockKHz = 8;
        a.clientPort = -1;
        a.channel = 2;
        a.ssrc = 0x29;
        a.sequence = 1;
        a.timestampOffset = 1;
    }
    void TearDown() override
    {
        s->clientSoc.sock = -1;
        s.reset();
        close(fds[0]);
        close(fds[1]);
        config = saved;
    }
    void copyConnection(const char* addr)
    {
        std::snprintf(s->connectionAddr, sizeof s->connectionAddr, "%s", addr);
    }
    void addParamSet(const Bytes& unit)
    {
        auto& b = s->tracks[2].paramSets.emplace_back(unit.size() + 16);
        std::memcpy(b.data() + 16, unit.data(), unit.size());
    }
    void feed(Message m) { s->QProcessData(m.frame(), m.body(), false); }

    // Every interleaved frame the client end has received so far.
    std::vector<Rtp> received() { return parseInterleaved(readUntilQuiet(fds[1], 50)); }

    // A fresh connection to the player, its sender state kept.
    void reconnect()
    {
        s->clientSoc.sock = -1;
        close(fds[0]);
        close(fds[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        s->clientSoc.sock = fds[0];
        s->clientSendBroken = false;
    }

    CONFIG saved;
    int fds[2] = {-1, -1};
    std::unique_ptr<Session> s;
};

TEST_F(SessionMedia, ParameterSetsGoBeforeTheIntraFrameWithItsTimestamp)
{
    const Bytes sps = nal(0x67, 12), pps = nal(0x68, 5);
    addParamSet(sps);
    addParamSet(pps);
    const Bytes idr = nal(0x65, 3000);
    feed(Message::video(1, 40, {nal(0x06, 8), idr}));

    const auto pkts = received();
    ASSERT_EQ(pkts.size(), 2u + 1u + 3u);  // SPS, PPS, SEI, three FU-A pieces
    const uint32_t ts = 40 * 90 + 1;
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].seq, 1 + i);
        EXPECT_EQ(pkts[i].ts, ts);
        EXPECT_EQ(pkts[i].pt, 99);
        EXPECT_EQ(pkts[i].ssrc, 0x2Au);
        EXPECT_EQ(pkts[i].channel, 0);
        EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size());
    }
    // The SEI before the slice is no intra unit: parameter sets come first only
    // because the access unit holds an IDR, and they come right before it.
    EXPECT_EQ(pkts[0].payload, nal(0x06, 8));
    EXPECT_EQ(pkts[1].payload, sps);
    EXPECT_EQ(pkts[2].payload, pps);
    EXPECT_EQ(pkts[3].payload[1], 0x85);
    EXPECT_EQ(pkts[5].payload[1], 0x45);
    EXPECT_EQ(s->tracks[2].sequence, 7);
    EXPECT_EQ(s->tracks[2].rtpTimestamp, ts);
}

TEST_F(SessionMedia, WithoutPrefixOrIntraNoParameterSets)
{
    addParamSet(nal(0x67, 12));
    config.prefixSpsPps = false;
    feed(Message::video(1, 80, {nal(0x65, 100)}));
    config.prefixSpsPps = true;
    feed(Message::video(1, 120, {nal(0x41, 100), nal(0x41, 50)}));
    const auto pkts = received();
    ASSERT_EQ(pkts.size(), 3u);
    EXPECT_EQ(pkts[0].payload[0], 0x65);
    EXPECT_TRUE(pkts[0].marker);
    EXPECT_FALSE(pkts[1].marker);
    EXPECT_TRUE(pkts[2].marker);
}

TEST_F(SessionMedia, AudioFrameIsOnePacketOnItsChannel)
{
    const Bytes frame = nal(0x3C, 32);
    feed(Message::make(2, 1000, frame));
    const auto pkts = received();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].channel, 2);
    EXPECT_EQ(pkts[0].pt, 98);
    EXPECT_TRUE(pkts[0].marker);
    EXPECT_EQ(pkts[0].ts, 8000u + 1);
    EXPECT_EQ(pkts[0].payload, frame);
}

TEST_F(SessionMedia, MessagesThatLieAboutLengthsStayInTheirBuffer)
{
    // Payload announced 1000 bytes longer than the message; a unit announced longer than the payload.
    feed(Message::video(1, 40, {nal(0x41, 20)}, 1000));
    Bytes bogus;
    put32(bogus, 5000);
    bogus.insert(bogus.end(), 30, 0x41);
    feed(Message::make(1, 80, bogus));
    feed(Message::make(7, 80, nal(0x41, 10)));  // unknown stream id: not forwarded
    feed(Message::make(1, 80, {}));             // no payload
    const auto pkts = received();
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].payload, nal(0x41, 20));
    EXPECT_EQ(pkts[1].payload.size(), 30u);
    EXPECT_TRUE(pkts[1].marker);
}

TEST_F(SessionMedia, TrackNeverSetUpSendsNothing)
{
    s->tracks[2].clientPort = 0;
    feed(Message::video(1, 40, {nal(0x41, 20)}));
    EXPECT_TRUE(received().empty());
}

TEST_F(SessionMedia, SnapshotEndsAfterTheFirstIntraFrame)
{
    std::snprintf(s->request.query, sizeof s->request.query, "snapshot=1");
    feed(Message::video(1, 40, {nal(0x41, 20)}));
    EXPECT_NE(s->clientSoc.sock, -1);
    feed(Message::video(1, 80, {nal(0x65, 20)}));
    EXPECT_EQ(received().size(), 2u);
    // The connection is shut down; the descriptor stays with its receive thread, which closes it.
    EXPECT_EQ(s->clientSoc.sock, fds[0]);
    char byte;
    EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);  // end of stream for the player
    EXPECT_EQ(send(fds[0], "x", 1, MSG_NOSIGNAL), -1);   // and nothing more can be sent
}

TEST_F(SessionMedia, IntraRequestGoesUpstreamWhenDue)
{
    int up[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, up), 0);
    s->qssSoc.sock = up[0];
    s->request.intraMs = 0;  // every access unit
    std::snprintf(s->request.source, sizeof s->request.source, "MediaTestCam");
    feed(Message::video(1, 40, {nal(0x41, 20), nal(0x41, 20)}));
    char buf[16];
    pollfd p{up[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    ASSERT_EQ(recv(up[1], buf, sizeof buf, MSG_DONTWAIT), 5);  // one request per access unit
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0, 0, 0, 1, 15}));
    s->qssSoc.sock = -1;
    close(up[0]);
    close(up[1]);
}

TEST_F(SessionMedia, UdpTrackSendsDatagramsToTheClientPort)
{
    const int shared = socket(AF_INET, SOCK_DGRAM, 0);
    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
    UDPClientSocket = shared;
    s->tracks[2].clientPort = ntohs(a.sin_port);

    feed(Message::video(1, 40, {nal(0x65, 2000)}));
    std::vector<Rtp> pkts;
    uint8_t buf[2048];
    for (pollfd p{client, POLLIN, 0}; poll(&p, 1, 500) == 1;) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        ASSERT_GT(n, 12);
        pkts.push_back(parseRtp(buf, size_t(n), 0));
    }
    ASSERT_EQ(pkts.size(), 2u);  // no '$' prefix on datagrams
    EXPECT_EQ(pkts[0].payload.size(), 2u + 1400u);
    EXPECT_EQ(pkts[1].payload.size(), 2u + 599u);
    EXPECT_TRUE(pkts[1].marker);
    UDPClientSocket = -1;
    close(shared);
    close(client);
}

// The packets of one message leave together, each header written in place over the tail
// of the piece before it; what the player gets must still be every unit byte for byte,
// in order, with consecutive sequence numbers and the marker on the last packet only.
TEST_F(SessionMedia, BatchedPacketsCarryEveryUnitUnchanged)
{
    struct Case {
        const char* name;
        int codec;
        int fragSize;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {"H.264 pieces at and around the fragment size", 1, 1400, {3000, 5, 1401, 1, 2, 2801, 1402}},
        {"more packets than one send carries", 1, 10, {700, 3, 900}},
        {"packets no longer than the saved tail", 1, 1, {40, 2, 30}},
        {"H.265 units go whole", 2, 1400, {5000, 3, 1500, 2}},
    };
    for (const bool udp : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (udp ? " over UDP" : " interleaved"));
            config.fragSize = c.fragSize;
            Track& v = s->tracks[2];
            v.videoCodec = c.codec;
            v.sequence = 1;
            std::vector<Bytes> units, sent;
            for (size_t i = 0; i < c.sizes.size(); ++i) {
                units.push_back(c.codec == 2 ? unit({0x02, 0x01}, c.sizes[i], i)
                                             : unit({0x41}, c.sizes[i], i));
                if (c.sizes[i] >= 2) sent.push_back(units.back());  // a bare header sends nothing
            }
            std::vector<Rtp> pkts;
            if (udp) {
                UdpPlayer player;
                ASSERT_NE(player.port, 0);
                v.clientPort = player.port;
                feed(Message::video(1, 40, units));
                pkts = player.received();
                v.clientPort = -1;
            } else {
                feed(Message::video(1, 40, units));
                pkts = received();
                EXPECT_FALSE(s->clientSendBroken);
            }
            ASSERT_FALSE(pkts.empty());
            EXPECT_EQ(reassemble(pkts, c.codec == 2), sent);
            for (size_t i = 0; i < pkts.size(); ++i) {
                EXPECT_EQ(pkts[i].seq, 1 + i);
                EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size());
            }
            EXPECT_EQ(v.sequence, 1 + pkts.size());
        }
    }
}

// A send that has to wait for the player (its window is full) is finished when the player reads
// again within the send time-out; when it does not, the connection is shut down after the bytes
// that did go, since the player's framing is broken. The time-out bounds the whole send, however
// many calls it takes: a player that comes back only after it is too late.
TEST_F(SessionMedia, SendThatGoesOutInPartIsFinishedOrShutsTheConnectionDown)
{
    struct Case {
        const char* name;
        int readAfterMs;  // -1: the player never reads
        bool finished;
    };
    const Case cases[] = {{"player reads again within the time-out", 250, true},
                          {"player reads again only after the time-out", 1500, false},
                          {"player stops reading", -1, false}};
    const Bytes big = unit({0x41}, 300000, 0);  // about 215 packets, several sends
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        s->tracks[2].sequence = 1;
        const timeval timeout{1, 0};
        ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
        const int small = 16384;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        LogCapture log(LogUnit::LOG_INFO);

        Bytes arrived;
        std::thread player([&] {
            if (c.readAfterMs < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.readAfterMs));
            arrived = readUntilQuiet(fds[1], 1000);
        });
        feed(Message::video(1, 40, {big}));
        player.join();

        if (c.finished) {
            const auto pkts = parseInterleaved(arrived);
            EXPECT_EQ(reassemble(pkts, false), std::vector<Bytes>{big});
            EXPECT_FALSE(s->clientSendBroken);
            EXPECT_EQ(log.read().find("RTP send incomplete"), std::string::npos) << log.read();
            EXPECT_EQ(send(fds[0], "x", 1, MSG_NOSIGNAL), 1);  // still open
        } else {
            EXPECT_TRUE(s->clientSendBroken);
            EXPECT_NE(log.read().find("RTP send incomplete"), std::string::npos);
            // What went arrives, then the end of the stream, short of the whole frame.
            const Bytes rest = readUntilQuiet(fds[1], 1000);
            arrived.insert(arrived.end(), rest.begin(), rest.end());
            EXPECT_GT(arrived.size(), 0u);
            EXPECT_LT(arrived.size(), big.size());
            char byte;
            EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);
            EXPECT_EQ(s->clientSoc.sock, fds[0]);  // shut down, left for the receive thread to close
        }
    }
}

// From a link poller thread a send never waits: what the player has no room for is kept on the
// connection, and whichever send comes next there (the link thread's, with the media that
// follows, or the receive thread's RTSP reply) sends it first, so the packets arrive whole and
// in order and nothing is sent inside one of them.
TEST_F(SessionMedia, SendThatCannotWaitKeepsItsRestWholeForTheNextSender)
{
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    const Bytes big = unit({0x41}, 300000, 0);
    const Bytes next = unit({0x41}, 3000, 1);
    for (const bool replyNext : {false, true}) {
        SCOPED_TRACE(replyNext ? "an RTSP reply next" : "the link thread next");
        reconnect();
        s->tracks[2].sequence = 1;
        const int small = 16384;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const timeval timeout{5, 0};
        ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
        LogCapture log(LogUnit::LOG_INFO);
        {
            CriticalSectionGuard poller(s->clientSoc.lock);
            s->mediaSendsMayNotWait = true;
            feed(Message::video(1, 40, {big}));  // the player reads nothing meanwhile
            s->mediaSendsMayNotWait = false;
            EXPECT_FALSE(s->clientSendBroken);
            EXPECT_GT(s->clientSoc.pendingTail.size(), big.size() / 2);
        }
        Bytes arrived;
        std::thread player([&] { arrived = readUntilQuiet(fds[1], 500); });
        if (replyNext) {
            EXPECT_EQ(SafeSend(&s->clientSoc, reply.data(), int(reply.size()), true), int(reply.size()));
        } else {
            s->SendHeldMedia();
            feed(Message::video(1, 80, {next}));
        }
        player.join();
        EXPECT_TRUE(s->clientSoc.pendingTail.empty());
        EXPECT_FALSE(s->clientSendBroken);
        EXPECT_EQ(log.read().find("RTP send incomplete"), std::string::npos) << log.read();
        Bytes media = arrived;
        if (replyNext) {
            ASSERT_GE(arrived.size(), reply.size());
            EXPECT_EQ(std::string(arrived.end() - long(reply.size()), arrived.end()), reply);
            media.resize(arrived.size() - reply.size());
        }
        const auto pkts = parseInterleaved(media);
        const std::vector<Bytes> expected =
            replyNext ? std::vector<Bytes>{big} : std::vector<Bytes>{big, next};
        EXPECT_EQ(reassemble(pkts, false), expected);
        for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(pkts[i].seq, uint16_t(1 + i));
    }
}

TEST_F(SessionMedia, GpsSentenceBecomesAKlvPacketOnTheMetadataTrack)
{
    Track& m = s->tracks[3];
    m.clientPort = -1;
    m.channel = 4;
    m.ssrc = 0x1F;
    m.sequence = 1;
    s->ccuid = 9;
    const std::string sentence = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
    Bytes data = {0, 0, 0, 3, 'c', 'a', 'm'};
    data.insert(data.end(), sentence.begin(), sentence.end());
    data.push_back(0);  // room for the terminating zero the handler may write
    s->QProcessGPS(reinterpret_cast<char*>(data.data()), int(data.size() - 1));

    const auto pkts = received();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].channel, 4);
    EXPECT_EQ(pkts[0].pt, 100);
    EXPECT_TRUE(pkts[0].marker);
    EXPECT_EQ(pkts[0].ssrc, 0x1Fu);
    ASSERT_EQ(pkts[0].payload.size(), 68u);
    EXPECT_EQ(pkts[0].payload[22], 9);  // tag 0 carries the CCUID
    EXPECT_EQ(m.sequence, 2);

    // Not set up: nothing is sent but the sequence still moves on.
    m.clientPort = 0;
    s->QProcessGPS(reinterpret_cast<char*>(data.data()), int(data.size() - 1));
    EXPECT_EQ(m.sequence, 3);
    // GPS mode off: not even the sequence moves.
    config.gpsMode = false;
    m.clientPort = -1;
    s->QProcessGPS(reinterpret_cast<char*>(data.data()), int(data.size() - 1));
    EXPECT_EQ(m.sequence, 3);
    EXPECT_TRUE(received().empty());
}

TEST_F(SessionMedia, GpsNameLengthBeyondTheDataIsHarmless)
{
    s->tracks[3].clientPort = -1;
    Bytes data = {0xFF, 0xFF, 0xFF, 0xF0, '$', 'G', 0};
    s->QProcessGPS(reinterpret_cast<char*>(data.data()), int(data.size() - 1));
    EXPECT_TRUE(received().empty());
}

}  // namespace
