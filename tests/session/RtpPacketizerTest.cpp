/*
 * Checks how NAL units and whole payloads become RTP packets, as plain datagrams or as interleaved
 * frames with a 4-byte prefix. NalBuffer supplies a unit with headroom, packetize collects copies
 * of what the packetizer emits, and the tests inspect header bytes and rebuild the unit from its
 * fragments. A stream is written as payload type, SSRC, channel and next sequence number, where
 * channel -1 means no interleaving. Since headers are written into the caller's buffer, the
 * expected bytes have to be taken before packetizing.
 */
#include "session/RtpPacketizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit laid out as the upstream link delivers it: room in front for
// the headers written in place, then the header byte(s) and counting data.
struct NalBuffer {
    Bytes storage;
    // Points into storage, so storage must be declared first, and the object is used in place: a
    // copy would still point at the first object's bytes.
    uint8_t* nal;
    size_t len;
    NalBuffer(std::initializer_list<uint8_t> header, size_t nalLen)
        : storage(rtp::kNalHeadroom + nalLen), nal(storage.data() + rtp::kNalHeadroom), len(nalLen)
    {
        size_t i = 0;
        for (uint8_t h : header) nal[i++] = h;
        // Multiplying by 7 gives a pattern that repeats only after 256 bytes. The fragment sizes
        // used are not multiples of 256, so swapped or shifted pieces show up in the comparison.
        for (; i < nalLen; ++i) nal[i] = uint8_t(i * 7);
    }
    Bytes original() const
    {
        Bytes b(len);
        // Takes the first two bytes, which may be header, from the buffer and recomputes the rest.
        // Call it before packetize, which may overwrite those two.
        for (size_t i = 0; i < len; ++i) b[i] = i < 2 ? nal[i] : uint8_t(i * 7);
        return b;
    }
};

std::vector<Bytes> packetize(rtp::Stream& s, NalBuffer& b, const rtp::NalOptions& o)
{
    std::vector<Bytes> out;
    // Copies inside the callback, so that headers written in place for a later fragment cannot
    // alter a packet already collected.
    rtp::packetizeNal(s, b.nal, b.len, o, [&](rtp::Packet p) { out.emplace_back(p.begin(), p.end()); });
    return out;
}

// Expects the RTP header at offset 0, as marker does; for an interleaved packet the 4-byte prefix
// must be removed first.
uint16_t seqOf(const Bytes& rtpPacket)
{
    return uint16_t(rtpPacket[2] << 8 | rtpPacket[3]);
}
bool marker(const Bytes& rtpPacket)
{
    return rtpPacket[1] & 0x80;
}

// Rebuilds the NAL unit from FU-A (RFC 6184) fragments.
Bytes reassembleFuA(const std::vector<Bytes>& pkts)
{
    Bytes nal;
    for (const Bytes& p : pkts) {
        const uint8_t ind = p[12], hdr = p[13];
        // Only the fragment with the start bit yields the NAL header: the top three bits come from
        // the indicator, the type from the FU header. For example 0x7C and 0x85 give 0x60 | 0x05 =
        // 0x65.
        if (hdr & 0x80) nal.push_back(uint8_t((ind & 0xE0) | (hdr & 0x1F)));
        nal.insert(nal.end(), p.begin() + 14, p.end());
    }
    return nal;
}

TEST(RtpPacketizer, FuASplitsSizesAndHeaders)
{
    struct Case {
        const char* name;
        size_t nalLen;
        uint8_t header;
        size_t fragSize;
        bool last;
        std::vector<size_t> pieces;      // data bytes per packet
        std::vector<uint8_t> fuHeaders;  // empty: single NAL unit packet
    };
    // Pieces count data without the NAL header byte: 3000 - 1 = 2999 = 1400 + 1400 + 199. The FU
    // header is the type plus 0x80 on the first and 0x40 on the final piece, so type 5 gives 0x85,
    // 0x05, 0x45.
    const Case cases[] = {
        {"IDR 3000 bytes, last unit", 3000, 0x65, 1400, true, {1400, 1400, 199}, {0x85, 0x05, 0x45}},
        {"IDR 3000 bytes, not last", 3000, 0x65, 1400, false, {1400, 1400, 199}, {0x85, 0x05, 0x45}},
        {"exactly two pieces", 2801, 0x41, 1400, true, {1400, 1400}, {0x81, 0x41}},
        {"1400 data bytes fit one packet", 1401, 0x65, 1400, true, {1400}, {}},
        {"1401 data bytes need two", 1402, 0x65, 1400, true, {1400, 1}, {0x85, 0x45}},
        {"small fragment size", 10, 0x61, 4, true, {4, 4, 1}, {0x81, 0x01, 0x41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at 65534 makes three packets use 65534, 65535 and 0, leaving 1 as the next
        // number.
        rtp::Stream s{99, 0x1234, -1, 65534};
        NalBuffer b({c.header}, c.nalLen);
        const Bytes orig = b.original();
        const auto pkts = packetize(s, b, {rtp::VideoCodec::H264, c.fragSize, c.last, 4711});
        ASSERT_EQ(pkts.size(), c.pieces.size());
        for (size_t i = 0; i < pkts.size(); ++i) {
            const Bytes& p = pkts[i];
            EXPECT_EQ(p[0], 0x80);
            EXPECT_EQ(p[1] & 0x7F, 99);
            EXPECT_EQ(seqOf(p), uint16_t(65534 + i));  // wraps through 0
            EXPECT_EQ(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7], 4711);
            EXPECT_EQ(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11], 0x1234);
            // The marker needs both the last unit and its final fragment; the end bit in the FU
            // header is set even when the unit is not the last.
            EXPECT_EQ(marker(p), c.last && i + 1 == pkts.size());
            if (c.fuHeaders.empty()) {
                EXPECT_EQ(p.size(), 12 + 1 + c.pieces[i]);
                EXPECT_EQ(Bytes(p.begin() + 12, p.end()), orig);
            } else {
                EXPECT_EQ(p.size(), 12 + 2 + c.pieces[i]);
                EXPECT_EQ(p[12], (c.header & 0xE0) | 28);
                EXPECT_EQ(p[13], c.fuHeaders[i]);
            }
        }
        if (!c.fuHeaders.empty()) {
            EXPECT_EQ(reassembleFuA(pkts), orig);
        }
        EXPECT_EQ(s.sequence, uint16_t(65534 + pkts.size()));
    }
}

TEST(RtpPacketizer, UnitWithoutDataSendsNothing)
{
    rtp::Stream s{99, 1, -1, 7};
    NalBuffer b({0x65}, 1);
    // A unit of just its header byte has no data to send, and it must not use up a sequence
    // number, which a receiver would take for a lost packet.
    EXPECT_TRUE(packetize(s, b, {rtp::VideoCodec::H264, 1400, true, 0}).empty());
    EXPECT_EQ(s.sequence, 7);
}

TEST(RtpPacketizer, H265GoesWholeWhateverTheFragmentSize)
{
    rtp::Stream s{99, 1, 0, 1};
    NalBuffer b({0x26, 0x01}, 5000);
    const Bytes orig = b.original();
    const auto pkts = packetize(s, b, {rtp::VideoCodec::H265, 1400, true, 0});
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].size(), 4 + 12 + 5000u);
    EXPECT_EQ(Bytes(pkts[0].begin() + 16, pkts[0].end()), orig);
}

// The interleave length field is 16 bits: a larger H.265 unit would corrupt
// the connection, so it travels as RFC 7798 fragmentation units instead.
TEST(RtpPacketizer, H265TooLargeForAnInterleavedFrameIsFragmented)
{
    rtp::Stream s{99, 1, 2, 1};
    NalBuffer b({0x26, 0x01}, 70000);
    const Bytes orig = b.original();
    const auto pkts = packetize(s, b, {rtp::VideoCodec::H265, 1400, true, 0});
    // Two header bytes are not sent as data: 69998 bytes, rounded up to pieces of 1400, make 50
    // packets, the last holding 1398.
    ASSERT_EQ(pkts.size(), (70000 - 2 + 1399) / 1400);
    Bytes nal;
    for (size_t i = 0; i < pkts.size(); ++i) {
        const Bytes& p = pkts[i];
        ASSERT_LE(p.size(), 4 + 12 + 3 + 1400u);
        EXPECT_EQ(p[0], '$');
        EXPECT_EQ((p[2] << 8 | p[3]) + 4, int(p.size()));
        // Offsets here are 4 for the interleave prefix plus 12 for the RTP header, then two
        // payload header bytes, the FU header at 18 and data from 19.
        EXPECT_EQ((p[16] >> 1) & 0x3F, 49);  // payload header: FU
        EXPECT_EQ(p[17], 0x01);
        const uint8_t fu = p[18];
        EXPECT_EQ(bool(fu & 0x80), i == 0);
        EXPECT_EQ(bool(fu & 0x40), i + 1 == pkts.size());
        EXPECT_EQ(fu & 0x3F, 19);
        EXPECT_EQ(marker(Bytes(p.begin() + 4, p.end())), i + 1 == pkts.size());
        if (i == 0) {
            // Puts the real type back in place of 49: 19 << 1 = 0x26, the first header byte of the
            // unit.
            nal.push_back(uint8_t((p[16] & 0x81) | ((fu & 0x3F) << 1)));
            nal.push_back(p[17]);
        }
        nal.insert(nal.end(), p.begin() + 19, p.end());
    }
    EXPECT_EQ(nal, orig);
}

TEST(RtpPacketizer, InterleavedFrameOnChannel)
{
    rtp::Stream s{99, 0xA, 0, 1};
    NalBuffer b({0x41}, 100);
    const auto pkts = packetize(s, b, {rtp::VideoCodec::H264, 1400, true, 90000});
    ASSERT_EQ(pkts.size(), 1u);
    const Bytes& p = pkts[0];
    EXPECT_EQ(p[0], '$');
    EXPECT_EQ(p[1], 0);
    // The length field covers the RTP header and the unit, 12 + 100, but not the 4 prefix bytes,
    // hence 116 in total.
    EXPECT_EQ(p[2] << 8 | p[3], 112);
    EXPECT_EQ(p.size(), 116u);
    EXPECT_EQ(p[4], 0x80);
    EXPECT_EQ(p[5], 0x80 | 99);
}

TEST(RtpPacketizer, WholePayloadPacketAndLengthLimit)
{
    Bytes buf(rtp::kPayloadHeadroom + 32, 0xEE);
    rtp::Stream s{98, 0x11223344, 3, 0x0102};
    const rtp::Packet p = rtp::frameInPlace(s, buf.data() + rtp::kPayloadHeadroom, 32, true, 8001);
    const Bytes expectHead = {'$', 3, 0,    44,   0x80, 0x80 | 98, 0x01, 0x02,
                              0,   0, 0x1F, 0x41, 0x11, 0x22,      0x33, 0x44};
    ASSERT_EQ(p.size(), 48u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 16), expectHead);
    EXPECT_EQ(s.sequence, 0x0103);

    Bytes big(rtp::kPayloadHeadroom + 65524);
    // 65524 + 12 = 65536 is one more than the length field can hold, so an empty packet is
    // returned; 65523 would be the largest payload on a channel.
    EXPECT_TRUE(rtp::frameInPlace(s, big.data() + rtp::kPayloadHeadroom, 65524, true, 0).empty());
    s.channel = -1;  // a datagram has no 16-bit length field
    EXPECT_EQ(rtp::frameInPlace(s, big.data() + rtp::kPayloadHeadroom, 65524, true, 0).size(), 65536u);
}

TEST(RtpPacketizer, IntraSlices)
{
    struct Case {
        rtp::VideoCodec codec;
        uint8_t header;
        bool intra;
    };
    // H.264 keeps the type in the low five bits, and only 5 counts as intra. H.265 keeps it in the
    // six bits above the lowest: 0x26 is 19 and 0x28 is 20, both intra, while 0x2A is 21 and is
    // not. An unknown codec is read like H.264.
    const Case cases[] = {
        {rtp::VideoCodec::H264, 0x65, true},    {rtp::VideoCodec::H264, 0x25, true},
        {rtp::VideoCodec::H264, 0x41, false},   {rtp::VideoCodec::H264, 0x67, false},
        {rtp::VideoCodec::Unknown, 0x65, true}, {rtp::VideoCodec::H265, 0x26, true},
        {rtp::VideoCodec::H265, 0x28, true},    {rtp::VideoCodec::H265, 0x02, false},
        {rtp::VideoCodec::H265, 0x40, false},   {rtp::VideoCodec::H265, 0x2A, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtp::isIntraNal(c.codec, c.header), c.intra) << int(c.codec) << " " << int(c.header);
}

}  // namespace
