// Builders of the frames the streaming server sends (each result is a whole frame, length field included).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qsim {

// Prepends the 4-byte big-endian body length.
std::string makeFrame(std::string_view body);

std::string buildQssVersion(uint8_t major, uint8_t minor, uint8_t patch);
std::string buildError(int32_t code, std::string_view text);
std::string buildWaitingForSource();
std::string buildPlayerReport(uint32_t framesSent, uint32_t secondsUp);

struct StreamEntry {
    std::string title;  // first string field
    std::string name;   // second string field: the stream name
    bool online = true;
};
// Count byte, entries of two string fields, then one status byte per stream.
std::string buildAvailableStreams(const std::vector<StreamEntry>& streams);

struct VideoDesc {
    uint8_t id = 1;
    uint32_t first = 0;  // value the clients do not use; we send the codec (1 H.264, 2 H.265)
    uint32_t width = 0, height = 0, intervalMs = 40;
};
struct AudioDesc {
    uint8_t id = 2;
    uint32_t codec = 0;
};
// countOverride >= 0 replaces the stream count byte (fault injection).
std::string buildStreamInfo(const VideoDesc& video, const AudioDesc* audio, int countOverride = -1);
std::string buildSiInit(const std::vector<std::string_view>& nals, int countOverride = -1);

// Video payload: every NAL unit preceded by its 4-byte length.
std::string videoPayload(const std::vector<std::string_view>& nals);
std::string buildPacketData(uint8_t streamId, uint32_t timestampMs, std::string_view payload);
// The 14 bytes of a PACKET_DATA frame in front of a payload of that length.
std::string packetDataHead(uint8_t streamId, uint32_t timestampMs, uint32_t payloadLength);

std::string buildCcuid(std::string_view streamName, uint8_t ccuid);

struct CapabilityInfo {
    std::array<uint8_t, 3> bytes{2, 0, 0};  // the second is the snapshot-support byte
    uint32_t ptzMask = 0;
    std::vector<std::string> profiles;
    uint8_t currentProfile = 0;
    std::vector<std::pair<uint8_t, std::string>> cameras;  // id, name
    uint8_t currentCamera = 0;
};
std::string buildCapabilities(const CapabilityInfo& caps);
std::string buildSnapshot(std::string_view label, std::string_view jpeg);

// Encoder replies: 50, sub-type, byte 6, 18, 117, 4-byte name length, name, then the given tail.
std::string buildEncoder(uint8_t sub, uint8_t byte6, std::string_view name, std::string_view tail);
// Format 0: plain text; 2: gzip text behind a 32-byte block (sizes, then zeros).
std::string buildFileList(std::string_view name, int format, std::string_view text);
std::string buildDownloadPart(std::string_view name, uint32_t fileSize, uint32_t parts, uint32_t index,
                              std::string_view data);
std::string buildDownloadMissing(std::string_view name);
// GPS DATA: from offset 9 the 4-byte name length, the name and the sentence, then a 4-byte time.
std::string buildGpsData(std::string_view name, std::string_view sentence, uint32_t timeMs);
std::string buildEvent(std::string_view name, std::string_view text);

// gzip (RFC 1952) of the text, via zlib.
std::string gzipCompress(std::string_view text);

}  // namespace qsim
