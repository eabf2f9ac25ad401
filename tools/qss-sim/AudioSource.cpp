#include "AudioSource.h"

#include "SimConfig.h"
#include "WholeFile.h"

namespace qsim {
namespace {

constexpr size_t kG711FrameBytes = 160;  // 20 ms at 8000 samples per second
constexpr uint32_t kFrame20ms = 20000;

// Speech bytes per AMR-NB frame type (RFC 4867 table 1 and section 5.1); -1 for reserved types.
constexpr int kAmrSpeechBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};

}  // namespace

uint32_t opusPacketDurationUs(std::string_view packet)
{
    if (packet.empty()) return 0;
    const auto toc = static_cast<uint8_t>(packet[0]);
    const int config = toc >> 3;
    uint32_t frameUs;
    static constexpr uint32_t kSilk[4] = {10000, 20000, 40000, 60000};
    static constexpr uint32_t kCelt[4] = {2500, 5000, 10000, 20000};
    if (config < 12)
        frameUs = kSilk[config % 4];
    else if (config < 16)
        frameUs = config % 2 ? 20000 : 10000;
    else
        frameUs = kCelt[config % 4];
    uint32_t count;
    switch (toc & 3) {
    case 0:
        count = 1;
        break;
    case 1:
    case 2:
        count = 2;
        break;
    default:
        if (packet.size() < 2) return 0;
        count = static_cast<uint8_t>(packet[1]) & 0x3F;
    }
    return frameUs * count;
}

bool AudioSource::load(const std::string& path, uint32_t codec, std::string& error)
{
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
        error = "cannot read audio file " + path;
        return false;
    }
    if (!parse(std::move(bytes), codec, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool AudioSource::parse(std::string bytes, uint32_t codec, std::string& error)
{
    data_ = std::move(bytes);
    frames_.clear();
    bool ok;
    if (codec == kAudioPcma || codec == kAudioPcmu)
        ok = parseG711(error);
    else if (codec < 8)
        ok = parseAmr(error);
    else if (codec == kAudioOpus || codec == kAudioOpusStereo)
        ok = parseOggOpus(error);
    else {
        error = "no reader for audio codec " + std::to_string(codec);
        return false;
    }
    if (ok && frames_.empty()) {
        error = "no audio frame in the file";
        ok = false;
    }
    return ok;
}

bool AudioSource::parseG711(std::string&)
{
    const std::string_view all = data_;
    for (size_t at = 0; at + kG711FrameBytes <= all.size(); at += kG711FrameBytes)
        frames_.push_back({all.substr(at, kG711FrameBytes), kFrame20ms});
    return true;
}

bool AudioSource::parseAmr(std::string& error)
{
    const std::string_view all = data_;
    constexpr std::string_view magic = "#!AMR\n";
    if (!all.starts_with(magic)) {
        error = "not an AMR-NB file (\"#!AMR\\n\" header missing)";
        return false;
    }
    size_t at = magic.size();
    while (at < all.size()) {
        const int type = (static_cast<uint8_t>(all[at]) >> 3) & 0x0F;
        const int speech = kAmrSpeechBytes[type];
        if (speech < 0 || at + 1 + speech > all.size()) {
            error = "bad AMR frame at byte " + std::to_string(at);
            return false;
        }
        frames_.push_back({all.substr(at, 1 + speech), kFrame20ms});
        at += 1 + speech;
    }
    return true;
}

// Ogg pages (RFC 3533): packets are joined from lacing values; the first two packets of an Opus
// stream are the OpusHead and OpusTags headers (RFC 7845) and are not audio.
bool AudioSource::parseOggOpus(std::string& error)
{
    const std::string_view all = data_;
    size_t at = 0;
    size_t packetIndex = 0;
    std::string_view partial;  // a packet that continues on the next page must be contiguous in the file
    size_t partialStart = 0, partialLen = 0;
    bool inPacket = false;
    while (at < all.size()) {
        if (all.size() - at < 27 || all.substr(at, 4) != "OggS") {
            error = "bad Ogg page at byte " + std::to_string(at);
            return false;
        }
        const size_t segments = static_cast<uint8_t>(all[at + 26]);
        if (all.size() - at < 27 + segments) {
            error = "truncated Ogg page";
            return false;
        }
        size_t body = at + 27 + segments;
        for (size_t s = 0; s < segments; ++s) {
            const size_t lace = static_cast<uint8_t>(all[at + 27 + s]);
            if (body + lace > all.size()) {
                error = "truncated Ogg page body";
                return false;
            }
            if (!inPacket) {
                partialStart = body;
                partialLen = 0;
                inPacket = true;
            } else if (partialStart + partialLen != body) {
                // Packet spans pages: the page header sits in between, so it cannot be a view; keep none.
                partialStart = std::string_view::npos;
            }
            partialLen += lace;
            body += lace;
            if (lace < 255) {
                inPacket = false;
                if (packetIndex++ >= 2 && partialStart != std::string_view::npos && partialLen > 0) {
                    partial = all.substr(partialStart, partialLen);
                    if (const uint32_t us = opusPacketDurationUs(partial)) frames_.push_back({partial, us});
                }
            }
        }
        at = body;
    }
    return true;
}

}  // namespace qsim
