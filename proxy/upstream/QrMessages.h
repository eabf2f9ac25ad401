// Builders of the QRPLAY messages the proxy sends. Each writes one whole frame
// into the caller's buffer and returns its size, or 0 when the input does not
// fit the message (nothing is then to be sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qr {

// Size of the local buffer every sender builds its request frame in.
constexpr size_t REQUEST_BUFFER = 300;
// Longest stream name a STREAM_REQUEST carries.
constexpr size_t STREAM_NAME_MAX = 38;
// Longest PLAYER_INFO text.
constexpr size_t PLAYER_INFO_TEXT_MAX = 191;
// Stream name and file text of an encoder request together (keeps N within one byte).
constexpr size_t ENCODER_TEXT_MAX = 117;

// AUTHENTICATE: user, password, a third field, and created/nonce only when both
// are non-empty. Refused (0) when the frame would not fit REQUEST_BUFFER.
size_t BuildAuthenticate(uint8_t* out, size_t cap, std::string_view user, std::string_view password,
                         std::string_view third, std::string_view created, std::string_view nonce);

// VIEWER_TYPE_MSG (6 bytes).
size_t BuildViewerType(uint8_t* out, size_t cap, uint8_t viewerType);

// Viewer type announced to a server of the given version (0 = unknown).
uint8_t AnnouncedViewerType(uint8_t sessionViewerType, int64_t serverVersion);

// PLAYER_INFO: "QProxy.<version>.<userAgent>", the user agent cut so the text
// stays within PLAYER_INFO_TEXT_MAX.
size_t BuildPlayerInfo(uint8_t* out, size_t cap, std::string_view version, std::string_view userAgent);

// STREAM_REQUEST; refused when the name is longer than STREAM_NAME_MAX.
size_t BuildStreamRequest(uint8_t* out, size_t cap, std::string_view name);

// PASS_THROUGH_V2 camera steering.
size_t BuildCameraSelect(uint8_t* out, size_t cap, uint8_t camera);
size_t BuildProfileSelect(uint8_t* out, size_t cap, uint8_t profile);
size_t BuildPtzCommand(uint8_t* out, size_t cap, uint8_t p1, uint8_t p2, uint8_t p3);
size_t BuildSnapshotRequest(uint8_t* out, size_t cap);
size_t BuildCapabilitiesRequest(uint8_t* out, size_t cap);

// Body of only the type byte: STREAMS_DESCRIBE, STARTSTREAMING, STOPSTREAMING, INTRA_REQUEST_MSG.
size_t BuildCommand(uint8_t* out, size_t cap, uint8_t type);

// PLAYER_REPORT with eight zero bytes (13 bytes).
size_t BuildKeepAlive(uint8_t* out, size_t cap);
constexpr size_t KEEP_ALIVE_SIZE = 13;

// A length field of zero: sent just before the link is closed.
size_t BuildEmptyFrame(uint8_t* out, size_t cap);

// Encoder requests; refused when stream name and file text exceed ENCODER_TEXT_MAX.
size_t BuildDownloadRequest(uint8_t* out, size_t cap, std::string_view stream, std::string_view file);
size_t BuildPlaybackRequest(uint8_t* out, size_t cap, std::string_view stream, std::string_view file);
size_t BuildFileListRequest(uint8_t* out, size_t cap, std::string_view stream, std::string_view range);

}  // namespace qr
