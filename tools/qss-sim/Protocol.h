// QRPLAY message-type codes and sub-types, as the streaming server knows them.
#pragma once

#include <cstdint>
#include <string>

namespace qsim {

namespace msg {
constexpr uint8_t PlayerInfo = 1;
constexpr uint8_t StreamRequest = 2;
constexpr uint8_t Error = 3;
constexpr uint8_t SiInit = 4;
constexpr uint8_t PlayerReport = 5;
constexpr uint8_t PacketData = 6;
constexpr uint8_t WaitingForSource = 7;
constexpr uint8_t StartStreaming = 9;
constexpr uint8_t StopStreaming = 10;
constexpr uint8_t Authenticate = 11;
constexpr uint8_t StreamsDescribe = 12;
constexpr uint8_t AvailableStreams = 13;
constexpr uint8_t StreamInfo = 14;
constexpr uint8_t IntraRequest = 15;
constexpr uint8_t QssVersion = 18;
constexpr uint8_t EncoderMessage = 50;
constexpr uint8_t ViewerType = 100;
constexpr uint8_t PassThroughV2 = 254;
constexpr uint8_t PassThrough = 255;
}  // namespace msg

namespace passthru {
constexpr uint8_t Snapshot = 1;
constexpr uint8_t Capabilities = 3;
constexpr uint8_t Ptz = 4;
constexpr uint8_t Profile = 5;
constexpr uint8_t Camera = 6;
constexpr uint8_t Ccuid = 20;
}  // namespace passthru

namespace encoder {
constexpr uint8_t Download = 10;
constexpr uint8_t GpsData = 11;
constexpr uint8_t FileList = 25;
constexpr uint8_t Playback = 26;
constexpr uint8_t Event = 40;
// Constant bytes at offsets 7 and 8 of every encoder message.
constexpr uint8_t Magic1 = 18;
constexpr uint8_t Magic2 = 117;
}  // namespace encoder

// Frame limits of this server: client frames above this are refused.
constexpr uint32_t kMaxClientFrame = 20000;

std::string messageName(uint8_t type);
std::string passthruName(uint8_t sub);
std::string encoderName(uint8_t sub);

}  // namespace qsim
