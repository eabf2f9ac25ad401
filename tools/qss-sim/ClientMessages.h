// Decoder of the frames a QRPLAY client sends, checked strictly against their layouts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qsim {

struct ClientRequest {
    uint8_t type = 0;
    uint8_t sub = 0;    // pass-through and encoder messages
    std::string error;  // non-empty: the frame breaks its layout and is refused
    // Decoded fields in frame order, values already JSON-encoded (for the record).
    std::vector<std::pair<std::string, std::string>> fields;

    // AUTHENTICATE
    std::string user, password, third, created, nonce;
    bool hasDigestFields = false;
    // STREAM_REQUEST, encoder requests: stream name; PLAYER_INFO text; Download file text
    std::string name, text;
    // VIEWER_TYPE_MSG value, Camera/Profile selection, encoder mode byte, Playback action
    uint8_t value = 0;
    std::array<uint8_t, 3> ptz{};
    // Playback start
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, extra = 0;
    // FileList range (text before the zero padding)
    std::string range;
};

// body: the frame without its 4-byte length field (so body[0] is the type). Never reads outside body.
ClientRequest decodeClientRequest(std::string_view body);

}  // namespace qsim
