/*
 * Writes RTP headers in front of payload bytes already in the buffer and decides how a NAL unit is
 * split. The packetizeNal template asks planNal for the split, then calls writeFuHeader for each
 * fragment before frameInPlace puts the RTP header in front of that payload header. The sequence
 * counter in Stream carries over from packet to packet.
 */
#include "session/RtpPacketizer.h"

#include <algorithm>

#include "upstream/QrFrame.h"

namespace rtp {

namespace {
constexpr uint8_t kFuA = 28;     // RFC 6184 fragmentation unit type
constexpr uint8_t kH265Fu = 49;  // RFC 7798 fragmentation unit type
}  // namespace

Packet frameInPlace(Stream& s, uint8_t* body, size_t bodyLen, bool marker, uint32_t timestamp)
{
    const size_t rtpLen = kHeaderLen + bodyLen;
    const bool interleaved = s.channel >= 0;
    // Refused before a sequence number is taken, so the receiver sees no gap.
    if (interleaved && rtpLen > kMaxInterleavedLen) return {};
    uint8_t* h = body - kHeaderLen;
    h[0] = 0x80;
    h[1] = uint8_t((marker ? 0x80 : 0) | (s.payloadType & 0x7F));
    qr::putBE16(h + 2, s.sequence++);
    qr::putBE32(h + 4, timestamp);
    qr::putBE32(h + 8, s.ssrc);
    if (!interleaved) return {h, rtpLen};
    uint8_t* f = h - kInterleavePrefixLen;
    f[0] = '$';
    f[1] = uint8_t(s.channel);
    qr::putBE16(f + 2, uint16_t(rtpLen));
    return {f, rtpLen + kInterleavePrefixLen};
}

bool isIntraNal(VideoCodec codec, uint8_t b)
{
    if (codec == VideoCodec::H265) return (b & 0x7E) == 0x26 || (b & 0x7E) == 0x28;
    return (b & 0x1F) == 5;
}

namespace detail {

FragmentPlan planNal(const NalOptions& o, size_t nalLen, bool interleaved)
{
    const size_t maxBody = (interleaved ? kMaxInterleavedLen : kMaxDatagramLen) - kHeaderLen;
    // A piece length of 0 would keep the loop in packetizeNal from ever advancing.
    const size_t frag = std::max<size_t>(o.fragSize, 1);
    if (o.codec == VideoCodec::H265) {
        // Sent whole like any other size; only a unit that no frame can carry is split.
        FragmentPlan p{2, 3, std::min(frag, maxBody - 3), nalLen > maxBody};
        return p;
    }
    // With fragSize 1400, a 1401-byte unit goes whole, while 1402 bytes become pieces of 1400 and
    // 1.
    const bool fits = nalLen - 1 <= frag && nalLen <= maxBody;
    return FragmentPlan{1, 2, std::min(frag, maxBody - 2), !fits};
}

void writeFuHeader(uint8_t* piece, const NalOptions& o, const uint8_t nalHeader[2], bool first, bool last)
{
    const uint8_t se = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0));
    if (o.codec == VideoCodec::H265) {
        // A header byte of 0x26 (type 19) becomes 0x62 (type 49); the 19 moves to the FU header,
        // 0x93 on the first fragment.
        piece[-3] = uint8_t((nalHeader[0] & 0x81) | (kH265Fu << 1));
        piece[-2] = nalHeader[1];
        piece[-1] = uint8_t(se | ((nalHeader[0] >> 1) & 0x3F));
        return;
    }
    piece[-2] = uint8_t((nalHeader[0] & 0xE0) | kFuA);
    piece[-1] = uint8_t(se | (nalHeader[0] & 0x1F));
}

}  // namespace detail
}  // namespace rtp
