/*
 * Fills a SimConfig from an ini-like file and from command-line flags. parseCommandLine() loads
 * the files named by --config first and then applies the flags, and both routes end in the same
 * three setters for server, camera and fault keys, so a key has one set of rules wherever it is
 * given. The setters report a reason, to which the caller adds the line number or the flag.
 * Parsing stops at the first error and leaves in the SimConfig what was set before it.
 */
#include "SimConfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace qsim {
namespace {

// The result is a view into the caller's text, so it must not outlive it. The casts matter because
// std::isspace() is undefined for negative char values, which bytes above 127 can be.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Blank text gives no parts at all, but empty parts between separators are kept: "a,,b" gives "a",
// "" and "b". Callers rely on this to check the number of parts. The parts are trimmed views into
// s.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    if (trim(s).empty()) return parts;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        parts.push_back(
            trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Accepts decimal, or hexadecimal after 0x: "0x1F" gives 31. The whole text must be used up, so
// "12ms" fails, and out keeps its old value on failure.
template <typename T> bool parseInt(std::string_view text, T& out)
{
    text = trim(text);
    int base = 10;
    // A bare "0x" is not taken as a prefix; it goes on as decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    out = value;
    return true;
}

// The text is copied because strtod() needs a terminating zero, which a view does not promise.
// Trailing characters, negative numbers and numbers above a million are refused, and out is then
// left alone.
bool parseSeconds(std::string_view text, double& out)
{
    const std::string s(trim(text));
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || v < 0 || v > 1e6) return false;
    out = v;
    return true;
}

bool parseBool(std::string_view text, bool& out)
{
    const std::string v = lower(trim(text));
    // The comma expression stores the value and returns true for "understood"; the return value is
    // not the parsed setting.
    if (v == "1" || v == "yes" || v == "true" || v == "on") return out = true, true;
    if (v == "0" || v == "no" || v == "false" || v == "off") return out = false, true;
    return false;
}

// Parsing into long long first lets the range be checked before the value is narrowed. For a
// one-byte field, 300 is refused here, whereas a direct cast would turn it into 44. The limits
// given must therefore fit T.
template <typename T> bool parseRanged(std::string_view text, T& out, long long lo, long long hi)
{
    long long v = 0;
    if (!parseInt(text, v) || v < lo || v > hi) return false;
    out = static_cast<T>(v);
    return true;
}

// Needs exactly three parts. They are stored one after another, so "1.2.300" fails only after
// major and minor have been set.
bool parseVersion(std::string_view text, SimConfig& cfg)
{
    const auto parts = split(text, '.');
    if (parts.size() != 3) return false;
    return parseRanged(parts[0], cfg.versionMajor, 0, 255) &&
           parseRanged(parts[1], cfg.versionMinor, 0, 255) && parseRanged(parts[2], cfg.versionPatch, 0, 255);
}

// Makes a relative path relative to the config file's folder: base "conf" and "a.h264" give
// "conf/a.h264". An empty path stays empty, because elsewhere that means "not configured".
// Command-line callers pass an empty base, which leaves paths relative to the working directory.
std::string resolvePath(std::string_view base, std::string_view path)
{
    if (path.empty() || path.front() == '/' || base.empty()) return std::string(path);
    return std::string(base) + "/" + std::string(path);
}

// Adds to the users already present. The first colon separates name and password, so "a:b:c" is
// user "a" with password "b:c". A password given this way cannot contain a comma, since commas
// separate the entries.
bool parseUserList(std::string_view text, SimConfig& cfg)
{
    for (auto entry : split(text, ',')) {
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        cfg.users.push_back({std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))});
    }
    return true;
}

// Camera keys, shared by [camera NAME] sections and --set NAME.key=value.
bool setCameraKey(CameraConfig& cam, const std::string& key, std::string_view value, std::string_view base,
                  std::string& error)
{
    // Starts as true because the branches that just store text or a path cannot fail.
    bool ok = true;
    if (key == "media")
        cam.media = resolvePath(base, value);
    else if (key == "title")
        cam.title = std::string(value);
    else if (key == "codec") {
        const auto c = parseVideoCodec(value);
        ok = c.has_value();
        if (ok) cam.codec = *c;
    } else if (key == "audio")
        cam.audio = resolvePath(base, value);
    else if (key == "audio_codec") {
        const auto c = parseAudioCodec(value);
        ok = c.has_value();
        if (ok) cam.audioCodec = *c;
    } else if (key == "online")
        ok = parseBool(value, cam.online);
    else if (key == "error")
        ok = parseRanged(value, cam.errorCode, -1, 255);
    else if (key == "video_id")
        ok = parseRanged(value, cam.videoId, 0, 255);
    else if (key == "audio_id")
        ok = parseRanged(value, cam.audioId, 0, 255);
    else if (key == "fps")
        ok = parseRanged(value, cam.fps, 1, 1000);
    else if (key == "width")
        ok = parseRanged(value, cam.width, 0, 65535);
    else if (key == "height")
        ok = parseRanged(value, cam.height, 0, 65535);
    else if (key == "ptz_mask")
        ok = parseRanged(value, cam.ptzMask, 0, 0xFFFFFFFFLL);
    else if (key == "profiles") {
        // A list given again replaces the earlier one rather than adding to it, so --set can
        // override the config file.
        cam.profiles.clear();
        for (auto p : split(value, ',')) cam.profiles.emplace_back(p);
        ok = cam.profiles.size() <= 255;
    } else if (key == "cameras") {
        cam.cameras.clear();
        for (auto entry : split(value, ',')) {
            const size_t colon = entry.find(':');
            CameraId id;
            // An entry is ID:name, for example "1:Front, 2:Rear". The number is checked against
            // one byte, as the id is sent in one, and a name may itself contain colons.
            if (colon == std::string_view::npos || !parseRanged(entry.substr(0, colon), id.id, 0, 255)) {
                ok = false;
                break;
            }
            id.name = std::string(trim(entry.substr(colon + 1)));
            cam.cameras.push_back(id);
        }
        // The 255 limit matches the one-byte counts that buildCapabilities() writes.
        ok = ok && cam.cameras.size() <= 255;
    } else if (key == "snapshot")
        cam.snapshot = resolvePath(base, value);
    else if (key == "recordings")
        cam.recordings = resolvePath(base, value);
    else if (key == "filelist")
        cam.fileListText = resolvePath(base, value);
    else if (key == "filelist_format") {
        // Only 0 and 2 pass, the two formats buildFileList() is documented for.
        ok = parseRanged(value, cam.fileListFormat, 0, 2) && cam.fileListFormat != 1;
    } else if (key == "nmea")
        cam.nmea = resolvePath(base, value);
    else if (key == "ccuid")
        ok = parseRanged(value, cam.ccuid, 0, 255);
    else {
        error = "unknown camera key '" + key + "'";
        return false;
    }
    if (!ok) error = "bad value '" + std::string(value) + "' for camera key '" + key + "'";
    return ok;
}

bool setFaultKey(Faults& f, const std::string& key, std::string_view value, std::string& error)
{
    // Needs no initial value: a known key assigns it and an unknown one returns before it is read.
    bool ok;
    if (key == "close_after_frames")
        ok = parseRanged(value, f.closeAfterFrames, 0, 1LL << 40);
    else if (key == "close_after_seconds")
        ok = parseSeconds(value, f.closeAfterSeconds);
    else if (key == "truncate_at")
        ok = parseRanged(value, f.truncateAt, 0, 1LL << 40);
    else if (key == "topbit_at")
        ok = parseRanged(value, f.topBitAt, 0, 1LL << 40);
    else if (key == "oversize_at")
        ok = parseRanged(value, f.oversizeAt, 0, 1LL << 40);
    else if (key == "oversize_bytes")
        ok = parseRanged(value, f.oversizeBytes, 20, 10000000);
    else if (key == "empty_frame_at")
        ok = parseRanged(value, f.emptyFrameAt, 0, 1LL << 40);
    else if (key == "bogus_init_count")
        ok = parseRanged(value, f.bogusInitCount, -1, 255);
    else if (key == "bogus_info_count")
        ok = parseRanged(value, f.bogusInfoCount, -1, 255);
    else if (key == "reply_delay_ms")
        ok = parseRanged(value, f.replyDelayMs, 0, 600000);
    else if (key == "read_delay_ms")
        ok = parseRanged(value, f.readDelayMs, 0, 600000);
    else {
        error = "unknown fault '" + key + "'";
        return false;
    }
    if (!ok) error = "bad value '" + std::string(value) + "' for fault '" + key + "'";
    return ok;
}

bool setServerKey(SimConfig& cfg, const std::string& key, std::string_view value, std::string_view base,
                  std::string& error)
{
    // The waiting and GPS intervals must be above zero, while the report and event intervals may
    // be zero.
    bool ok = true;
    if (key == "port")
        ok = parseRanged(value, cfg.port, 0, 65535);
    else if (key == "bind")
        cfg.bind = std::string(value);
    else if (key == "version")
        ok = parseVersion(value, cfg);
    else if (key == "fast")
        ok = parseBool(value, cfg.fast);
    else if (key == "record")
        cfg.recordFile = resolvePath(base, value);
    else if (key == "control")
        cfg.controlFile = resolvePath(base, value);
    else if (key == "record_secrets")
        ok = parseBool(value, cfg.recordSecrets);
    else if (key == "report_interval")
        ok = parseSeconds(value, cfg.reportIntervalS);
    else if (key == "answer_keepalive")
        ok = parseBool(value, cfg.answerKeepAlive);
    else if (key == "waiting_interval")
        ok = parseSeconds(value, cfg.waitingIntervalS) && cfg.waitingIntervalS > 0;
    else if (key == "gps_interval")
        ok = parseSeconds(value, cfg.gpsIntervalS) && cfg.gpsIntervalS > 0;
    else if (key == "event_interval")
        ok = parseSeconds(value, cfg.eventIntervalS);
    else if (key == "download_part_bytes")
        ok = parseRanged(value, cfg.downloadPartBytes, 1, 1000000);
    else if (key == "live_backlog")
        ok = parseRanged(value, cfg.liveBacklogBytes, 1, 1LL << 30);
    else {
        error = "unknown key '" + key + "'";
        return false;
    }
    if (!ok) error = "bad value '" + std::string(value) + "' for '" + key + "'";
    return ok;
}

// Finds the camera or adds it with a default title, so a camera can first be mentioned in a
// section or in a flag, in any order. The reference points into cfg.cameras; fetch it again after
// adding another camera rather than keeping it.
CameraConfig& cameraNamed(SimConfig& cfg, std::string_view name)
{
    if (auto* cam = cfg.findCamera(name)) return *cam;
    CameraConfig cam;
    cam.name = std::string(name);
    cam.title = "Camera " + cam.name;
    cfg.cameras.push_back(cam);
    return cfg.cameras.back();
}

// Falls back to H.264 for unknown extensions and so always holds a value, which is why
// parseCommandLine() dereferences the result without a check.
std::optional<VideoCodec> codecFromExtension(std::string_view path)
{
    const std::string p = lower(path);
    if (p.ends_with(".h265") || p.ends_with(".hevc") || p.ends_with(".265")) return VideoCodec::H265;
    return VideoCodec::H264;
}

}  // namespace

// Text that is not a known name is tried as a number, so a codec code without a name here can
// still be configured. Zero is accepted too, but MediaLibrary::load() then loads no audio.
std::optional<uint32_t> parseAudioCodec(std::string_view text)
{
    const std::string v = lower(trim(text));
    if (v == "pcma" || v == "alaw") return kAudioPcma;
    if (v == "pcmu" || v == "ulaw" || v == "mulaw") return kAudioPcmu;
    if (v == "amr" || v == "amr-nb") return kAudioAmr;
    if (v == "opus") return kAudioOpus;
    if (v == "opus-stereo") return kAudioOpusStereo;
    uint32_t n = 0;
    if (parseInt(v, n)) return n;
    return std::nullopt;
}

// Unlike the audio variant it takes names only; a number gives no value and becomes a "bad value"
// error in setCameraKey().
std::optional<VideoCodec> parseVideoCodec(std::string_view text)
{
    const std::string v = lower(trim(text));
    if (v == "h264" || v == "avc") return VideoCodec::H264;
    if (v == "h265" || v == "hevc") return VideoCodec::H265;
    return std::nullopt;
}

CameraConfig* SimConfig::findCamera(std::string_view name)
{
    for (auto& cam : cameras)
        if (cam.name == name) return &cam;
    return nullptr;
}

const CameraConfig* SimConfig::findCamera(std::string_view name) const
{
    for (const auto& cam : cameras)
        if (cam.name == name) return &cam;
    return nullptr;
}

// Reads line by line, keeping the current section and, in a camera section, the camera being
// filled. Values already in cfg remain unless a key replaces them, so several files can be loaded
// one after another.
bool loadConfigFile(const std::string& path, SimConfig& cfg, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open config file " + path;
        return false;
    }
    // For "conf/sim.ini" the base is "conf"; a path without a slash gives an empty base, and paths
    // in the file are then used as written.
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? "" : path.substr(0, slash);
    // Keys before the first section header count as server keys.
    std::string section = "server";
    CameraConfig* cam = nullptr;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line) && lineNo < 100000) {
        ++lineNo;
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        const auto where = [&] { return path + ":" + std::to_string(lineNo) + ": "; };
        if (text.front() == '[') {
            // The comma expression sets the error text and returns false in one statement; the
            // same form is used for the other errors in this function.
            if (text.back() != ']') return error = where() + "unclosed section", false;
            const std::string_view head = trim(text.substr(1, text.size() - 2));
            if (head.starts_with("camera ") && !trim(head.substr(7)).empty()) {
                section = "camera";
                // A second section with the same name continues the same camera. The pointer is
                // fetched anew at each camera header, and no camera is added between two headers,
                // so it stays valid while its keys are read.
                cam = &cameraNamed(cfg, trim(head.substr(7)));
            } else if (head == "server" || head == "users" || head == "faults") {
                section = std::string(head);
                cam = nullptr;
            } else {
                return error = where() + "unknown section [" + std::string(head) + "]", false;
            }
            continue;
        }
        // The first equals sign separates key and value, so a value may contain more of them.
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) return error = where() + "expected key = value", false;
        const std::string key = lower(trim(text.substr(0, eq)));
        std::string_view value = trim(text.substr(eq + 1));
        // " # ..." after a value is a comment, except in [users], where passwords are taken whole.
        if (section != "users") {
            // A # starts a comment only after white space: "25 # slow" becomes "25", while
            // "a#b.h264" stays whole.
            for (size_t at = 1; at < value.size(); ++at)
                if (value[at] == '#' && std::isspace(static_cast<unsigned char>(value[at - 1]))) {
                    value = trim(value.substr(0, at));
                    break;
                }
        }
        std::string why;
        bool ok;
        if (section == "users") {
            ok = !key.empty();
            if (ok)
                cfg.users.push_back({std::string(trim(text.substr(0, eq))), std::string(value)});
            else
                why = "empty user name";
        } else if (section == "faults") {
            ok = setFaultKey(cfg.faults, key, value, why);
        } else if (section == "camera") {
            // cam cannot be null here: the section is "camera" only after a header that has set
            // the pointer.
            ok = setCameraKey(*cam, key, value, base, why);
        } else {
            ok = setServerKey(cfg, key, value, base, why);
        }
        if (!ok) return error = where() + why, false;
    }
    return true;
}

// Flags that change a camera create it if the name is new. Whether each camera has what it needs
// is checked only at the end, when the order of the flags no longer matters.
bool parseCommandLine(int argc, char** argv, SimConfig& cfg, std::string& error)
{
    // The config file is read first so that flags override it, wherever --config stands.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--config" && !loadConfigFile(argv[i + 1], cfg, error)) return false;

    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Moves i on to the value, so the loop does not read that value as the next flag.
        const auto needValue = [&]() -> const char* {
            if (i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        const auto fail = [&](const std::string& why) {
            error = flag + ": " + why;
            return false;
        };
        if (flag == "--fast") {
            cfg.fast = true;
            continue;
        }
        if (flag == "--record-secrets") {
            cfg.recordSecrets = true;
            continue;
        }
        if (flag == "--no-keepalive-answer") {
            cfg.answerKeepAlive = false;
            continue;
        }
        // From here on each flag takes a value. One without a value has to be handled above this
        // line, or it would swallow the next argument.
        const char* raw = needValue();
        if (raw == nullptr) return fail("missing value");
        const std::string_view value = raw;
        std::string why;
        if (flag == "--config") {
            // The file was loaded in the first pass; here its name only has to be stepped over.
            continue;
        } else if (flag == "--port" || flag == "--bind" || flag == "--record" || flag == "--version" ||
                   flag == "--control") {
            // Without the two dashes these flags are named exactly like their server keys. A flag
            // with another spelling, such as --events, needs its own branch.
            if (!setServerKey(cfg, flag.substr(2), value, "", why)) return fail(why);
        } else if (flag == "--report-interval") {
            if (!setServerKey(cfg, "report_interval", value, "", why)) return fail(why);
        } else if (flag == "--events") {
            if (!setServerKey(cfg, "event_interval", value, "", why)) return fail(why);
        } else if (flag == "--users") {
            if (!parseUserList(value, cfg)) return fail("expected user:password[,user:password...]");
        } else if (flag == "--camera" || flag == "--audio" || flag == "--error") {
            // "cam1=a.bin,h265" gives the name "cam1" and the parts "a.bin" and "h265". As the
            // comma separates, a file name containing one has to be given with --set instead.
            const size_t eq = value.find('=');
            if (eq == std::string_view::npos || eq == 0) return fail("expected NAME=...");
            CameraConfig& cam = cameraNamed(cfg, value.substr(0, eq));
            const auto parts = split(value.substr(eq + 1), ',');
            if (parts.empty() || parts.size() > 2) return fail("bad value");
            if (flag == "--error") {
                if (parts.size() != 1 || !setCameraKey(cam, "error", parts[0], "", why)) return fail(why);
            } else if (flag == "--camera") {
                cam.media = std::string(parts[0]);
                // The extension decides first and an explicit codec then overrides it. This also
                // replaces a codec from the config file, since the media file is a new one.
                cam.codec = *codecFromExtension(parts[0]);
                if (parts.size() == 2 && !setCameraKey(cam, "codec", parts[1], "", why)) return fail(why);
            } else {
                if (parts.size() != 2) return fail("expected NAME=FILE,codec");
                cam.audio = std::string(parts[0]);
                if (!setCameraKey(cam, "audio_codec", parts[1], "", why)) return fail(why);
            }
        } else if (flag == "--offline") {
            cameraNamed(cfg, value).online = false;
        } else if (flag == "--set") {
            // --set NAME.key=value: any camera key from the command line.
            const size_t dot = value.find('.'), eq = value.find('=');
            // Both searches take the first match, so the name cannot contain a dot but the value
            // may. In "cam1.fps=25" the dot is at 4 and the equals sign at 8, which gives the key
            // "fps" and the value "25". In "cam1=a.b" the dot comes after the equals sign, so it
            // is refused.
            if (dot == std::string_view::npos || eq == std::string_view::npos || dot > eq || dot == 0)
                return fail("expected NAME.key=value");
            CameraConfig& cam = cameraNamed(cfg, value.substr(0, dot));
            if (!setCameraKey(cam, lower(value.substr(dot + 1, eq - dot - 1)), value.substr(eq + 1), "", why))
                return fail(why);
        } else if (flag == "--fault") {
            const size_t eq = value.find('=');
            if (eq == std::string_view::npos) return fail("expected KEY=VALUE");
            // Takes the same keys and limits as the [faults] section, and a flag replaces the
            // value from there.
            if (!setFaultKey(cfg.faults, lower(value.substr(0, eq)), value.substr(eq + 1), why))
                return fail(why);
        } else {
            return fail("unknown flag");
        }
    }
    for (const auto& cam : cfg.cameras)
        if (cam.media.empty() && cam.online && cam.errorCode < 0) {
            // A camera may lack a media file if it is offline or has an error code of zero or
            // more. An online camera without either would have nothing to send, so starting is
            // refused.
            error = "camera '" + cam.name + "' has no media file";
            return false;
        }
    return true;
}

// Written by hand, so a flag added to parseCommandLine() has to be added here as well.
std::string usageText()
{
    return "usage: qss-sim [--config FILE] [--port N] [--bind ADDR] [--users user:pass,...]\n"
           "               [--camera NAME=FILE[,h264|h265]] [--audio "
           "NAME=FILE,pcma|pcmu|amr|opus|opus-stereo]\n"
           "               [--offline NAME] [--error NAME=CODE] [--set NAME.key=value] [--version X.Y.Z]\n"
           "               [--fast] [--record FILE] [--record-secrets] [--report-interval S]\n"
           "               [--no-keepalive-answer] [--events S] [--fault KEY=VALUE]... [--control FILE]\n"
           "See tools/qss-sim/README.md for the configuration file and the fault knobs.\n";
}

}  // namespace qsim
