/*
 * Lists a recordings folder and formats it as text, taking each date from the file name, not from
 * the file system. fileListText() uses a configured list file if there is one, else it walks the
 * result of listRecordings(), which calls dateFromFileName() for each file it keeps. Nothing is
 * cached, so each call reads the disk again.
 */
#include "Recordings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "MediaLibrary.h"

namespace qsim {
namespace {

// Reads exactly n digits, so "07" gives 7; a short string or any other character gives nullopt.
// Calendar ranges are not checked.
std::optional<int> digitsAt(std::string_view s, size_t at, size_t n)
{
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        // isdigit() is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// The match is case-sensitive: "a.h264" is a companion, "a.H264" is not.
bool companionStream(std::string_view name)
{
    return name.ends_with(".h264") || name.ends_with(".h265") || name.ends_with(".hevc");
}

}  // namespace

std::optional<RecordingDate> dateFromFileName(std::string_view s)
{
    RecordingDate d;
    // These separators alone choose the layout: "05-03-2024_14-07-09.mp4" becomes {2024, 3, 5, 14,
    // 7, 9}. The characters between hour, minute and second may be anything.
    if (s.size() >= 19 && s[2] == '-' && s[5] == '-' && s[10] == '_') {
        const auto day = digitsAt(s, 0, 2), mon = digitsAt(s, 3, 2), year = digitsAt(s, 6, 4);
        const auto h = digitsAt(s, 11, 2), m = digitsAt(s, 14, 2), sec = digitsAt(s, 17, 2);
        if (!day || !mon || !year || !h || !m || !sec) return std::nullopt;
        d = {*year, *mon, *day, *h, *m, *sec};
        return d;
    }
    if (s.size() >= 15 && s[8] == '_') {
        const auto year = digitsAt(s, 0, 4), mon = digitsAt(s, 4, 2), day = digitsAt(s, 6, 2);
        const auto h = digitsAt(s, 9, 2), m = digitsAt(s, 11, 2), sec = digitsAt(s, 13, 2);
        if (!day || !mon || !year || !h || !m || !sec) return std::nullopt;
        d = {*year, *mon, *day, *h, *m, *sec};
        return d;
    }
    return std::nullopt;
}

bool isPlainFileName(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // Without the cast, UTF-8 bytes would be negative where char is signed and count as control
    // bytes.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

std::vector<RecordingFile> listRecordings(const std::string& folder)
{
    std::vector<RecordingFile> files;
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // The cap applies before the sort, so in a larger folder the directory order decides which
        // files are kept.
        if (files.size() >= 10000) break;
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") || companionStream(name) || !entry.is_regular_file(ec)) continue;
        files.push_back({name, entry.path().string(), entry.file_size(ec), dateFromFileName(name)});
    }
    // Directory iteration has no defined order; sorting keeps the list numbers repeatable while
    // the folder is unchanged.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

std::string fileListText(const CameraConfig& cam, uint32_t width, uint32_t height)
{
    std::string text;
    if (!cam.fileListText.empty()) {
        readWholeFile(cam.fileListText, text, 1u << 20);
        return text;
    }
    int index = 0;
    for (const auto& f : listRecordings(cam.recordings)) {
        // A name without a date is listed as 01-01-1970 00:00:00, which keeps the field count the
        // same.
        const RecordingDate d = f.date.value_or(RecordingDate{1970, 1, 1, 0, 0, 0});
        char line[512];
        std::snprintf(line, sizeof line, "%d %02d-%02d-%04d %02d:%02d:%02d 0 %llu %u %u %s %s\r\n", ++index,
                      d.day, d.month, d.year, d.hour, d.minute, d.second,
                      static_cast<unsigned long long>(f.size), width, height,
                      cam.codec == VideoCodec::H264 ? "H264" : "H265", f.name.c_str());
        text += line;
    }
    return text;
}

}  // namespace qsim
