/*
 * Builds the server's outgoing messages as byte strings. A builder collects type byte and fields
 * in a body and hands it to makeFrame(), which puts the length in front; packetDataHead() alone
 * writes that length itself, because its payload is kept apart and shared between links. The
 * encoder replies (file list, download, GPS, event) differ only in the tail they pass to
 * buildEncoder(). The functions keep no state, so they can be called in any order.
 */
#include "ServerMessages.h"

#include <zlib.h>

#include <algorithm>

#include "BigEndian.h"
#include "Protocol.h"

namespace qsim {

// The length counts the body only, not its own four bytes: a 10-byte body gives a 14-byte frame
// that starts with 10.
std::string makeFrame(std::string_view body)
{
    std::string frame;
    frame.reserve(body.size() + 4);
    putU32(frame, static_cast<uint32_t>(body.size()));
    frame.append(body);
    return frame;
}

std::string buildQssVersion(uint8_t major, uint8_t minor, uint8_t patch)
{
    return makeFrame(std::string{static_cast<char>(msg::QssVersion), static_cast<char>(major),
                                 static_cast<char>(minor), static_cast<char>(patch)});
}

// The code is sent as its 32-bit two's complement pattern, so -1 goes out as FF FF FF FF.
std::string buildError(int32_t code, std::string_view text)
{
    std::string body(1, static_cast<char>(msg::Error));
    putU32(body, static_cast<uint32_t>(code));
    putString(body, text);
    return makeFrame(body);
}

std::string buildWaitingForSource()
{
    return makeFrame(std::string(1, static_cast<char>(msg::WaitingForSource)));
}

std::string buildPlayerReport(uint32_t framesSent, uint32_t secondsUp)
{
    std::string body(1, static_cast<char>(msg::PlayerReport));
    putU32(body, framesSent);
    putU32(body, secondsUp);
    return makeFrame(body);
}

std::string buildAvailableStreams(const std::vector<StreamEntry>& streams)
{
    // The count must fit its single byte, so the list is cut at 254 entries; the same count drives
    // both loops below, which keeps entries and status bytes in step.
    const size_t count = std::min<size_t>(streams.size(), 254);
    std::string body(1, static_cast<char>(msg::AvailableStreams));
    putU8(body, static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        putString(body, streams[i].title);
        putString(body, streams[i].name);
    }
    // The status bytes form a block of their own after the last entry, in entry order, rather than
    // following each name.
    for (size_t i = 0; i < count; ++i) putU8(body, streams[i].online ? 1 : 0);
    return makeFrame(body);
}

std::string buildStreamInfo(const VideoDesc& video, const AudioDesc* audio, int countOverride)
{
    std::string body(1, static_cast<char>(msg::StreamInfo));
    // The count is normally 2 with audio and 1 without. An override changes this byte alone; the
    // descriptions that follow stay the same, so count and content can disagree on purpose.
    putU8(body, static_cast<uint8_t>(countOverride >= 0 ? countOverride : (audio ? 2 : 1)));
    putU8(body, 2);
    putU8(body, video.id);
    putU32(body, video.first);
    putU32(body, video.width);
    putU32(body, video.height);
    putU32(body, video.intervalMs);
    if (audio) {
        putU8(body, 1);
        putU8(body, audio->id);
        putU32(body, audio->codec);
    }
    return makeFrame(body);
}

std::string buildSiInit(const std::vector<std::string_view>& nals, int countOverride)
{
    std::string body(1, static_cast<char>(msg::SiInit));
    // As in buildStreamInfo(), an override leaves the units themselves untouched.
    putU8(body, static_cast<uint8_t>(countOverride >= 0 ? countOverride : static_cast<int>(nals.size())));
    for (auto nal : nals) putString(body, nal);
    return makeFrame(body);
}

std::string videoPayload(const std::vector<std::string_view>& nals)
{
    std::string payload;
    for (auto nal : nals) putString(payload, nal);
    return payload;
}

// Yields the same bytes as packetDataHead() followed by the payload, at the price of copying the
// payload for each frame. A change to the layout has to be made in both.
std::string buildPacketData(uint8_t streamId, uint32_t timestampMs, std::string_view payload)
{
    std::string body;
    body.reserve(payload.size() + 10);
    putU8(body, msg::PacketData);
    putU8(body, streamId);
    putU32(body, timestampMs);
    putString(body, payload);
    return makeFrame(body);
}

std::string packetDataHead(uint8_t streamId, uint32_t timestampMs, uint32_t payloadLength)
{
    std::string head;
    head.reserve(14);
    // The 10 covers type, stream id, timestamp and payload length (1 + 1 + 4 + 4). A payload of
    // 1000 bytes gives a frame length of 1010, and 1014 bytes on the wire with the length field
    // itself.
    putU32(head, payloadLength + 10);
    putU8(head, msg::PacketData);
    putU8(head, streamId);
    putU32(head, timestampMs);
    putU32(head, payloadLength);
    return head;
}

std::string buildCcuid(std::string_view streamName, uint8_t ccuid)
{
    std::string body{static_cast<char>(msg::PassThroughV2), static_cast<char>(passthru::Ccuid), 2};
    putString(body, streamName);
    putU8(body, ccuid);
    return makeFrame(body);
}

std::string buildCapabilities(const CapabilityInfo& caps)
{
    std::string body{static_cast<char>(msg::PassThroughV2), static_cast<char>(passthru::Capabilities)};
    for (uint8_t b : caps.bytes) putU8(body, b);
    putU32(body, caps.ptzMask);
    // List lengths and name lengths each travel in one byte, hence the cuts at 255 entries and 255
    // bytes; without them the byte would wrap and the reader would lose its place.
    const size_t profiles = std::min<size_t>(caps.profiles.size(), 255);
    putU8(body, static_cast<uint8_t>(profiles));
    putU8(body, caps.currentProfile);
    for (size_t i = 0; i < profiles; ++i) {
        const std::string_view name = std::string_view(caps.profiles[i]).substr(0, 255);
        putU8(body, static_cast<uint8_t>(name.size()));
        body.append(name);
    }
    const size_t cameras = std::min<size_t>(caps.cameras.size(), 255);
    putU8(body, static_cast<uint8_t>(cameras));
    putU8(body, caps.currentCamera);
    for (size_t i = 0; i < cameras; ++i) {
        const std::string_view name = std::string_view(caps.cameras[i].second).substr(0, 255);
        putU8(body, caps.cameras[i].first);
        putU8(body, static_cast<uint8_t>(name.size()));
        body.append(name);
    }
    return makeFrame(body);
}

std::string buildSnapshot(std::string_view label, std::string_view jpeg)
{
    // The label has a one-byte length. The image has none and simply runs to the end of the frame,
    // so nothing can be added after it.
    label = label.substr(0, 255);
    std::string body{
        static_cast<char>(msg::PassThroughV2), static_cast<char>(passthru::Snapshot), 2, 0, 0, 0};
    putU8(body, static_cast<uint8_t>(label.size()));
    body.append(label);
    body.append(jpeg);
    return makeFrame(body);
}

std::string buildEncoder(uint8_t sub, uint8_t byte6, std::string_view name, std::string_view tail)
{
    // With the four length bytes in front, the type is at offset 4, the sub-type at 5 and byte6 at
    // 6, which puts the two constants at offsets 7 and 8.
    std::string body{static_cast<char>(msg::EncoderMessage), static_cast<char>(sub), static_cast<char>(byte6),
                     static_cast<char>(encoder::Magic1), static_cast<char>(encoder::Magic2)};
    putString(body, name);
    body.append(tail);
    return makeFrame(body);
}

std::string buildFileList(std::string_view name, int format, std::string_view text)
{
    std::string tail(1, 1);  // status: list follows
    if (format == 2) {
        const std::string packed = gzipCompress(text);
        // The uncompressed size comes first, then the packed size; these 8 bytes and the 24 zeros
        // make up the 32-byte block.
        putU32(tail, static_cast<uint32_t>(text.size()));
        putU32(tail, static_cast<uint32_t>(packed.size()));
        tail.append(24, '\0');
        tail.append(packed);
    } else {
        tail.append(text);
    }
    return buildEncoder(encoder::FileList, static_cast<uint8_t>(format), name, tail);
}

std::string buildDownloadPart(std::string_view name, uint32_t fileSize, uint32_t parts, uint32_t index,
                              std::string_view data)
{
    // The leading 1 is the status byte; buildDownloadMissing() sends 0 in its place and nothing
    // after it.
    std::string tail(1, 1);
    putU32(tail, fileSize);
    putU32(tail, parts);
    putU32(tail, index);
    tail.append(data);
    return buildEncoder(encoder::Download, 0, name, tail);
}

std::string buildDownloadMissing(std::string_view name)
{
    return buildEncoder(encoder::Download, 0, name, std::string(1, '\0'));
}

std::string buildGpsData(std::string_view name, std::string_view sentence, uint32_t timeMs)
{
    // The sentence carries no length: it ends where the last four bytes of the frame, the time,
    // begin.
    std::string tail(sentence);
    putU32(tail, timeMs);
    return buildEncoder(encoder::GpsData, 0, name, tail);
}

std::string buildEvent(std::string_view name, std::string_view text)
{
    return buildEncoder(encoder::Event, 0, name, text);
}

std::string gzipCompress(std::string_view text)
{
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // A buffer of at least deflateBound() bytes lets one deflate() call with Z_FINISH complete the
    // stream, so no output loop is needed.
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // An empty result can only mean failure, since even empty text packs to a gzip header and
    // trailer.
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace qsim
