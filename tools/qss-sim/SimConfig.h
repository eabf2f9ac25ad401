// Configuration of the streaming-server stand-in: cameras, users, version and fault knobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qsim {

enum class VideoCodec { H264, H265 };

// Audio codec numbers as announced in STREAM_INFO (below 8 AMR, 8 PCMA, 9 PCMU, 10 Opus, 11 Opus stereo).
constexpr uint32_t kAudioAmr = 7;
constexpr uint32_t kAudioPcma = 8;
constexpr uint32_t kAudioPcmu = 9;
constexpr uint32_t kAudioOpus = 10;
constexpr uint32_t kAudioOpusStereo = 11;

struct CameraId {
    uint8_t id = 0;
    std::string name;
};

struct CameraConfig {
    std::string name;
    std::string title;  // first string field of its AVAILABLE_STREAMS entry
    std::string media;
    VideoCodec codec = VideoCodec::H264;
    std::string audio;
    uint32_t audioCodec = 0;  // 0: no audio
    bool online = true;
    int errorCode = -1;  // >= 0: STREAM_REQUEST is answered with ERROR of this code
    uint8_t videoId = 1;
    uint8_t audioId = 2;
    int fps = 25;
    uint32_t width = 0;  // 0: taken from the SPS
    uint32_t height = 0;
    uint32_t ptzMask = 0;
    std::vector<std::string> profiles;
    std::vector<CameraId> cameras;
    std::string snapshot;
    std::string recordings;
    std::string fileListText;  // optional file whose lines are sent verbatim as the recording list
    int fileListFormat = 0;    // 0 plain, 2 gzip
    std::string nmea;
    uint8_t ccuid = 7;
};

struct User {
    std::string name;
    std::string password;
};

struct Faults {
    long closeAfterFrames = 0;  // close the link after this many frames sent (0: never)
    double closeAfterSeconds = 0;
    long truncateAt = 0;  // the K-th PACKET_DATA is cut short, then the link closes
    long topBitAt = 0;    // before the K-th PACKET_DATA a length field with its top bit set
    long oversizeAt = 0;  // before the K-th PACKET_DATA an extra one of oversizeBytes
    long oversizeBytes = 30000;
    long emptyFrameAt = 0;    // before the K-th PACKET_DATA an empty frame
    int bogusInitCount = -1;  // >= 0: count byte of SI_INIT
    int bogusInfoCount = -1;  // >= 0: count byte of STREAM_INFO
    int replyDelayMs = 0;     // delay before every reply to a request
    int readDelayMs = 0;      // delay before reading each frame; a reset link is then read no further
};

struct SimConfig {
    std::string bind = "127.0.0.1";
    int port = 4444;
    uint8_t versionMajor = 3, versionMinor = 12, versionPatch = 43;
    bool fast = false;
    std::string recordFile;
    std::string controlFile;  // run-time commands (ControlFile.h); empty: none
    bool recordSecrets = false;
    double reportIntervalS = 5;   // PLAYER_REPORT period, 0: none
    bool answerKeepAlive = true;  // answer the client's PLAYER_REPORT with one of ours
    double waitingIntervalS = 1;  // WAITING_FOR_SOURCE period
    double gpsIntervalS = 1;
    double eventIntervalS = 0;  // "EVENT" encoder message period while streaming, 0: none
    size_t downloadPartBytes = 16000;
    // Live media a link may have queued beyond its socket before it skips to the next key frame.
    size_t liveBacklogBytes = 1 << 20;
    std::vector<User> users;
    std::vector<CameraConfig> cameras;
    Faults faults;

    CameraConfig* findCamera(std::string_view name);
    const CameraConfig* findCamera(std::string_view name) const;
};

// Reads an INI-style file into cfg (sections [server], [users], [faults], [camera NAME]).
// Relative paths are taken from the file's folder. Returns false with a message on error.
bool loadConfigFile(const std::string& path, SimConfig& cfg, std::string& error);

// Applies command-line flags (after any --config). Returns false with a message on error.
bool parseCommandLine(int argc, char** argv, SimConfig& cfg, std::string& error);

std::string usageText();

// Helpers shared with the tests.
std::optional<uint32_t> parseAudioCodec(std::string_view text);
std::optional<VideoCodec> parseVideoCodec(std::string_view text);

}  // namespace qsim
