// Annex-B H.264/H.265 elementary streams split into NAL units and access units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SimConfig.h"

namespace qsim {

struct AccessUnit {
    std::vector<std::string_view> nals;  // NAL units without start codes, pointing into the stream's data
    bool intra = false;
};

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

class ElementaryStream {
public:
    // Reads and splits the file. Returns false with a message when the file is unreadable or holds no
    // picture.
    bool load(const std::string& path, VideoCodec codec, std::string& error);
    // Same from bytes already in memory (the stream keeps its own copy).
    bool parse(std::string bytes, VideoCodec codec, std::string& error);

    VideoCodec codec() const { return codec_; }
    const std::vector<AccessUnit>& accessUnits() const { return units_; }
    // The parameter sets SI_INIT carries: SPS, PPS for H.264; VPS, SPS, PPS for H.265.
    const std::vector<std::string_view>& parameterSets() const { return paramSets_; }
    PictureSize size() const { return size_; }

private:
    std::string data_;
    VideoCodec codec_ = VideoCodec::H264;
    std::vector<AccessUnit> units_;
    std::vector<std::string_view> paramSets_;
    PictureSize size_;
};

// NAL units of an Annex-B byte stream, in order (start codes and trailing zero bytes removed).
std::vector<std::string_view> splitAnnexB(std::string_view stream);

// Picture size from a sequence parameter set NAL unit (with its header); zeros when it cannot be read.
PictureSize spsPictureSize(std::string_view sps, VideoCodec codec);

}  // namespace qsim
