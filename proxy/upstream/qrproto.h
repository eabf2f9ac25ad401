// QRPLAY message-type codes and their names (used for logging).
#pragma once

#include <cstdint>

namespace qr {

// Message types (body byte 0).
enum MsgType : uint8_t {
    PLAYER_INFO = 1,
    STREAM_REQUEST = 2,
    ERROR = 3,
    SI_INIT = 4,
    PLAYER_REPORT = 5,
    PACKET_DATA = 6,
    WAITING_FOR_SOURCE = 7,
    STARTSTREAMING = 9,
    STOPSTREAMING = 10,
    AUTHENTICATE = 11,
    STREAMS_DESCRIBE = 12,
    AVAILABLE_STREAMS = 13,
    STREAM_INFO = 14,
    INTRA_REQUEST_MSG = 15,
    QSS_VERSION = 18,
    ENCODER_MESSAGE = 50,
    VIEWER_TYPE_MSG = 100,
    PASS_THROUGH_V2 = 254,
    PASS_THROUGH = 255,
};

// Sub-types of PASS_THROUGH_V2 (body byte 1).
enum PassThruType : uint8_t {
    PT_SNAPSHOT = 1,
    PT_CAPABILITIES = 3,
    PT_PTZ = 4,
    PT_PROFILE = 5,
    PT_CAMERA = 6,
    PT_CCUID = 20,
};

// Sub-types of ENCODER_MESSAGE (body byte 1).
enum EncoderType : uint8_t {
    ENC_DOWNLOAD = 10,
    ENC_GPS_DATA = 11,
    ENC_FILELIST = 25,
    ENC_PLAYBACK = 26,
    ENC_EVENT = 40,
};

// Viewer types announced with VIEWER_TYPE_MSG.
enum ViewerType : uint8_t {
    VIEWER_DEFAULT = 5,
    VIEWER_RTSP = 8,
    VIEWER_ONVIF = 9,
    VIEWER_WS_CONTROL = 10,
    VIEWER_WS_ADVANCED = 11,
    VIEWER_WEBRTC = 12,
    VIEWER_HTTP = 13,
};

// Servers newer than 3.12.42 understand viewer types other than the default.
constexpr int64_t VIEWER_TYPE_MIN_VERSION = 199722;

// The frame length field counts the body only; a body never needs more than this
// to reach the fixed receive buffer (20000 bytes including the length field).
constexpr uint32_t FIXED_BODY_MAX = 19995;

}  // namespace qr

// Filled once by QRPROTO_PopulateNames at start-up; every entry is a valid text afterwards.
extern const char* QRPLAY_NAMES[256];
extern const char* PASSTHRU_MSG[256];
extern const char* ENCODER_MSG[256];

void QRPROTO_PopulateNames();
