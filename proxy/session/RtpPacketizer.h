// RTP packetising of upstream media without copying it: every header (and the
// "$" interleave prefix) is written into the message buffer right in front of
// the payload piece it belongs to, over bytes that have already been consumed.
// The caller must hand each packet to the socket before asking for the next one,
// because the next packet's header overwrites the tail of the previous piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtp {

inline constexpr size_t kInterleavePrefixLen = 4;  // '$', channel, 16-bit length
inline constexpr size_t kHeaderLen = 12;           // RTP fixed header, no CSRC
inline constexpr size_t kMaxInterleavedLen = 0xFFFF;
inline constexpr size_t kMaxDatagramLen = 65507;  // IPv4 UDP payload limit

// Writable bytes needed in front of a whole-packet payload (audio frame, parameter set).
inline constexpr size_t kPayloadHeadroom = kInterleavePrefixLen + kHeaderLen;
// Writable bytes needed in front of a NAL unit's first header byte: the first
// fragment's data starts one (H.264) or two (H.265) bytes into the unit behind
// two (H.264 FU-A) or three (H.265 FU) payload-header bytes.
inline constexpr size_t kNalHeadroom = kInterleavePrefixLen + kHeaderLen + 1;

// Spare bytes the upstream receiver keeps writable in front of every PACKET_DATA
// message: an audio frame's interleave prefix starts 2 bytes before the message.
inline constexpr size_t kMessageHeadroom = 2;

// Values of Track::videoCodec.
enum class VideoCodec : uint8_t { Unknown = 0, H264 = 1, H265 = 2 };

// Sender state of one track.
struct Stream {
    uint8_t payloadType = 0;
    uint32_t ssrc = 0;
    int channel = -1;       // interleaved channel; -1: datagram, no '$' prefix
    uint16_t sequence = 0;  // next sequence number, advanced per packet
};

// One packet as it goes on the wire, interleave prefix included when interleaved.
using Packet = std::span<const uint8_t>;

// Writes the RTP header, and the interleave prefix when the stream is
// interleaved, in front of `body` (everything behind the RTP header) and takes
// the next sequence number. Needs kPayloadHeadroom writable bytes before body.
// An empty packet comes back when the result cannot be framed (interleaved
// packets are limited to 65535 bytes by their length field).
Packet frameInPlace(Stream& s, uint8_t* body, size_t bodyLen, bool marker, uint32_t timestamp);

// Intra slice: H.264 IDR (type 5), H.265 IDR_W_RADL / IDR_N_LP (types 19, 20).
bool isIntraNal(VideoCodec codec, uint8_t firstHeaderByte);

struct NalOptions {
    VideoCodec codec = VideoCodec::H264;
    size_t fragSize = 1400;         // data bytes per fragment
    bool lastOfAccessUnit = false;  // the marker goes on this unit's final packet
    uint32_t timestamp = 0;
};

// Packetises one NAL unit (`nal` points at its header byte, kNalHeadroom
// writable bytes in front) as a single NAL unit packet or fragments and passes
// each packet to sink(Packet) before writing the next. H.264 units with more
// than fragSize data bytes become FU-A fragments (RFC 6184). H.265 units go
// whole, unless they would not fit an interleaved frame or a datagram: those
// become FU fragments (RFC 7798) instead of a corrupt frame. Returns the number
// of packets made; a unit without data behind its header makes none.
template <class Sink>
int packetizeNal(Stream& s, uint8_t* nal, size_t nalLen, const NalOptions& o, Sink&& sink);

// ---- implementation of the template ----

namespace detail {
struct FragmentPlan {
    size_t headerBytes;    // NAL header bytes taken off the unit (1 or 2)
    size_t payloadHdrLen;  // bytes between RTP header and piece (2 FU-A, 3 H.265 FU)
    size_t pieceLen;       // data bytes per fragment, never the whole unit
    bool fragment;
};
FragmentPlan planNal(const NalOptions& o, size_t nalLen, bool interleaved);
// Writes the FU payload header in front of `piece`.
void writeFuHeader(uint8_t* piece, const NalOptions& o, const uint8_t nalHeader[2], bool first, bool last);
}  // namespace detail

template <class Sink>
int packetizeNal(Stream& s, uint8_t* nal, size_t nalLen, const NalOptions& o, Sink&& sink)
{
    if (nalLen < 2) return 0;
    const detail::FragmentPlan plan = detail::planNal(o, nalLen, s.channel >= 0);
    if (!plan.fragment) {
        Packet p = frameInPlace(s, nal, nalLen, o.lastOfAccessUnit, o.timestamp);
        if (p.empty()) return 0;
        sink(p);
        return 1;
    }
    // The header bytes are overwritten by the first fragment's payload header.
    const uint8_t header[2] = {nal[0], nal[1]};
    uint8_t* data = nal + plan.headerBytes;
    size_t left = nalLen - plan.headerBytes;
    int packets = 0;
    bool first = true;
    while (left > 0) {
        const size_t piece = left < plan.pieceLen ? left : plan.pieceLen;
        const bool last = piece == left;
        detail::writeFuHeader(data, o, header, first, last);
        Packet p = frameInPlace(s, data - plan.payloadHdrLen, piece + plan.payloadHdrLen,
                                last && o.lastOfAccessUnit, o.timestamp);
        if (p.empty()) return packets;
        sink(p);
        ++packets;
        data += piece;
        left -= piece;
        first = false;
    }
    return packets;
}

}  // namespace rtp
