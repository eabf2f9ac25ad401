// A camera's recordings folder: the recording list lines, downloads and playback lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SimConfig.h"

namespace qsim {

struct RecordingDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    auto operator<=>(const RecordingDate&) const = default;
};

struct RecordingFile {
    std::string name;  // file name only
    std::string path;
    uint64_t size = 0;
    std::optional<RecordingDate> date;  // from the name
};

// Recording date in a file name: "DD-MM-YYYY_hh-mm-ss..." or "YYYYMMDD_hhmmss...".
std::optional<RecordingDate> dateFromFileName(std::string_view name);

// A bare file name: no folder separators, not "." or "..", no control bytes.
bool isPlainFileName(std::string_view name);

// Regular files of the folder, sorted by name; hidden files and playback companions (.h264/.h265) left out.
std::vector<RecordingFile> listRecordings(const std::string& folder);

// The recording list: the configured list file verbatim, else one nine-field line per recording:
// index, date DD-MM-YYYY, time hh:mm:ss, duration in seconds (0: unknown), size in bytes, width,
// height, codec, file name; lines end with CR LF.
std::string fileListText(const CameraConfig& cam, uint32_t width, uint32_t height);

}  // namespace qsim
