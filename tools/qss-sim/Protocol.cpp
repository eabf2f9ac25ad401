/*
 * Turns protocol codes into text through three stateless switches. Each has its own number space,
 * so the caller must pick by the kind of code: 10 is STOPSTREAMING as a message type but Download
 * as an encoder sub-type. A code without a case still gives a string, with the number in it.
 */
#include "Protocol.h"

namespace qsim {

std::string messageName(uint8_t type)
{
    switch (type) {
    case msg::PlayerInfo:
        return "PLAYER_INFO";
    case msg::StreamRequest:
        return "STREAM_REQUEST";
    case msg::Error:
        return "ERROR";
    case msg::SiInit:
        return "SI_INIT";
    case msg::PlayerReport:
        return "PLAYER_REPORT";
    case msg::PacketData:
        return "PACKET_DATA";
    case msg::WaitingForSource:
        return "WAITING_FOR_SOURCE";
    case msg::StartStreaming:
        return "STARTSTREAMING";
    case msg::StopStreaming:
        return "STOPSTREAMING";
    case msg::Authenticate:
        return "AUTHENTICATE";
    case msg::StreamsDescribe:
        return "STREAMS_DESCRIBE";
    case msg::AvailableStreams:
        return "AVAILABLE_STREAMS";
    case msg::StreamInfo:
        return "STREAM_INFO";
    case msg::IntraRequest:
        return "INTRA_REQUEST_MSG";
    case msg::QssVersion:
        return "QSS_VERSION";
    case msg::EncoderMessage:
        return "ENCODER_MESSAGE";
    case msg::ViewerType:
        return "VIEWER_TYPE_MSG";
    case msg::PassThroughV2:
        return "PASS_THROUGH_V2";
    case msg::PassThrough:
        return "PASS_THROUGH";
    default:
        // to_string() takes the uint8_t as an int, so 8 gives "Unknown Message 8" and not a
        // control character.
        return "Unknown Message " + std::to_string(type);
    }
}

std::string passthruName(uint8_t sub)
{
    switch (sub) {
    case passthru::Snapshot:
        return "Snapshot";
    case passthru::Capabilities:
        return "Capabilities";
    case passthru::Ptz:
        return "PTZ";
    case passthru::Profile:
        return "Profile";
    case passthru::Camera:
        return "Camera";
    case passthru::Ccuid:
        return "CCUID";
    // The sub-types have gaps: 2 ends up here and gives "Unknown Passthru 2".
    default:
        return "Unknown Passthru " + std::to_string(sub);
    }
}

std::string encoderName(uint8_t sub)
{
    switch (sub) {
    case encoder::Download:
        return "Download";
    case encoder::GpsData:
        return "GPS DATA";
    case encoder::FileList:
        return "FileList";
    case encoder::Playback:
        return "Playback";
    case encoder::Event:
        // "ignored" is part of the returned text, so a comparison with the whole name must include
        // it.
        return "EVENT ignored";
    default:
        return "Unknown encoder " + std::to_string(sub);
    }
}

}  // namespace qsim
