// Session descriptions (RFC 4566) for DESCRIBE replies, written into the
// session's fixed text field. A line that would not fit is left out whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdp {

// Payload types are fixed offsets from the configured base.
constexpr int AUDIO_PT_OFFSET = 1;
constexpr int VIDEO_PT_OFFSET = 2;
constexpr int DATA_PT_OFFSET = 3;

// Present time in units of 100 microseconds since 1601-01-01 (the "o=" version).
uint64_t VersionNow();

// Replaces the text with the session part.
void WriteSessionPart(char* sdp, size_t cap, int clientSock, int qssSock, uint64_t version, const char* host);

// Appends the video section; videoCodec 1 H.264 (with fmtp), 2 H.265, 0 unknown.
void AppendVideo(char* sdp, size_t cap, int payloadType, int videoCodec, const char* profileLevelId,
                 const char* spropParameterSets);

// Appends the audio section and sets clockKHz for the codecs that fix it.
void AppendAudio(char* sdp, size_t cap, int payloadType, int32_t audioCodec, int32_t& clockKHz);

// Appends the KLV metadata section.
void AppendData(char* sdp, size_t cap, int payloadType);

}  // namespace sdp
