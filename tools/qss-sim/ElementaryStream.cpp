/*
 * Turns an H.264 or H.265 byte stream into pictures ready to send. parse() stores the bytes,
 * splitAnnexB cuts them into NAL units, and classify tells whether a unit opens an access unit,
 * carries picture data or is a parameter set. The first parameter set of each kind is kept, and
 * the picture size is decoded from the SPS with a bit reader. The NAL units are views into data_,
 * so they stay valid only while those bytes stay in place.
 */
#include "ElementaryStream.h"

#include <array>
#include <optional>

#include "WholeFile.h"

namespace qsim {
namespace {

// Reads RBSP bits (emulation-prevention bytes removed) MSB first; reading past the end fails softly.
class BitReader {
public:
    // Drops a 3 that follows two zero bytes, so 00 00 03 01 is stored as 00 00 01. The zero count
    // restarts after a dropped byte.
    explicit BitReader(std::string_view nal)
    {
        int zeros = 0;
        for (char ch : nal) {
            const auto b = static_cast<uint8_t>(ch);
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }
    bool ok() const { return ok_; }
    // Past the end it returns 0 and clears ok_ for good, so callers may read on and test ok() once
    // at the end.
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= rbsp_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
            ++pos_;
        }
        return v;
    }
    void skip(int n) { bits(n); }
    // Unsigned Exp-Golomb: counts zeros up to the first 1 bit, then reads as many bits again. For
    // 00101 that is two zeros, then 01, giving 3 + 1 = 4. More than 31 zeros would not fit the
    // 32-bit shift and count as a failed read.
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bits(1) == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
    int32_t se()
    {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    bool ok_ = true;
};

void skipScalingList(BitReader& br, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        // Once next becomes 0 the list holds no more deltas, so no further bits may be read and
        // the loop just runs out.
        if (next != 0) next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// Conformance window (left, right, top, bottom offsets), present when its flag bit is set.
std::array<uint32_t, 4> readCropWindow(BitReader& br)
{
    if (!br.bits(1)) return {0, 0, 0, 0};
    const uint32_t l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
    return {l, r, t, b};
}

PictureSize h264Size(std::string_view sps)
{
    BitReader br(sps.substr(1));
    const uint32_t profile = br.bits(8);
    br.skip(16);
    br.ue();
    uint32_t chroma = 1;
    // These profiles carry the chroma format, bit depths and scaling lists; for the others chroma
    // stays 1, which is 4:2:0.
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        chroma = br.ue();
        if (chroma == 3) br.skip(1);
        br.ue();
        br.ue();
        br.skip(1);
        if (br.bits(1))
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (br.bits(1)) skipScalingList(br, i < 6 ? 16 : 64);
        break;
    default:
        break;
    }
    br.ue();
    const uint32_t pocType = br.ue();
    if (pocType == 0) {
        br.ue();
    } else if (pocType == 1) {
        br.skip(1);
        br.se();
        br.se();
        const uint32_t cycle = br.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && br.ok(); ++i) br.se();
    }
    br.ue();
    br.skip(1);
    const uint32_t wMbs = br.ue() + 1, hMaps = br.ue() + 1;
    const uint32_t frameMbsOnly = br.bits(1);
    if (!frameMbsOnly) br.skip(1);
    br.skip(1);
    const auto [cl, cr, ct, cb] = readCropWindow(br);
    if (!br.ok()) return {};
    const uint32_t subW = (chroma == 1 || chroma == 2) ? 2 : 1, subH = chroma == 1 ? 2 : 1;
    // Crop offsets count chroma units, and streams that may hold fields double the vertical one.
    // With 120 by 68 macroblocks, 4:2:0, frames only and a bottom offset of 4, the height is 68 *
    // 16 - 2 * 4 = 1080.
    const uint32_t unitX = chroma == 0 ? 1 : subW, unitY = (chroma == 0 ? 1 : subH) * (2 - frameMbsOnly);
    const uint32_t w = wMbs * 16, h = (2 - frameMbsOnly) * hMaps * 16;
    // Refuses a crop that leaves no picture, since the unsigned subtraction below would wrap
    // around.
    if (unitX * (cl + cr) >= w || unitY * (ct + cb) >= h) return {};
    return {w - unitX * (cl + cr), h - unitY * (ct + cb)};
}

PictureSize h265Size(std::string_view sps)
{
    BitReader br(sps.substr(2));
    br.skip(4);
    const uint32_t subLayers = br.bits(3);
    br.skip(1);
    br.skip(96);  // general profile, tier and level
    std::vector<bool> profilePresent(subLayers), levelPresent(subLayers);
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = br.bits(1);
        levelPresent[i] = br.bits(1);
    }
    // When sub-layers exist, their flag pairs are padded to eight: two sub-layers are followed by
    // six unused pairs.
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i) br.skip(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) br.skip(88);
        if (levelPresent[i]) br.skip(8);
    }
    br.ue();
    const uint32_t chroma = br.ue();
    if (chroma == 3) br.skip(1);
    const uint32_t w = br.ue(), h = br.ue();
    const auto [cl, cr, ct, cb] = readCropWindow(br);
    if (!br.ok()) return {};
    const uint32_t subW = (chroma == 1 || chroma == 2) ? 2 : 1, subH = chroma == 1 ? 2 : 1;
    if (subW * (cl + cr) >= w || subH * (ct + cb) >= h) return {};
    return {w - subW * (cl + cr), h - subH * (ct + cb)};
}

struct NalInfo {
    bool vcl = false;
    bool firstSliceOfPicture = false;
    bool startsAccessUnit = false;  // a non-VCL unit that may only open an access unit
    bool intra = false;
    int paramSetSlot = -1;  // index into the SI_INIT list, -1 when not a parameter set
};

// Expects a non-empty unit, as splitAnnexB returns. A picture's first slice is known by the top
// bit after the NAL header: in H.264 the first macroblock number 0 is coded as a single 1 bit, in
// H.265 the bit is a flag of its own.
NalInfo classify(std::string_view nal, VideoCodec codec)
{
    NalInfo info;
    if (codec == VideoCodec::H264) {
        const int type = static_cast<uint8_t>(nal[0]) & 0x1F;
        info.vcl = type >= 1 && type <= 5;
        info.firstSliceOfPicture = info.vcl && nal.size() > 1 && (static_cast<uint8_t>(nal[1]) & 0x80);
        info.startsAccessUnit =
            type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
        info.intra = type == 5;
        info.paramSetSlot = type == 7 ? 0 : type == 8 ? 1 : -1;
    } else {
        if (nal.size() < 2) return info;
        const int type = (static_cast<uint8_t>(nal[0]) >> 1) & 0x3F;
        info.vcl = type <= 31;
        info.firstSliceOfPicture = info.vcl && nal.size() > 2 && (static_cast<uint8_t>(nal[2]) & 0x80);
        info.startsAccessUnit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                                (type >= 48 && type <= 55);
        info.intra = type >= 16 && type <= 23;
        info.paramSetSlot = type == 32 ? 0 : type == 33 ? 1 : type == 34 ? 2 : -1;
    }
    return info;
}

}  // namespace

std::vector<std::string_view> splitAnnexB(std::string_view s)
{
    std::vector<std::string_view> nals;
    size_t start = std::string_view::npos;
    size_t i = 0;
    // Closes the unit begun at start. Trimming zeros also removes the extra leading zero of a
    // four-byte start code that follows.
    const auto finish = [&](size_t end) {
        if (start == std::string_view::npos) return;
        while (end > start && s[end - 1] == '\0') --end;
        if (end > start) nals.push_back(s.substr(start, end - start));
    };
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            finish(i);
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    finish(s.size());
    return nals;
}

PictureSize spsPictureSize(std::string_view sps, VideoCodec codec)
{
    if (sps.size() < (codec == VideoCodec::H264 ? 4u : 3u)) return {};
    return codec == VideoCodec::H264 ? h264Size(sps) : h265Size(sps);
}

bool ElementaryStream::load(const std::string& path, VideoCodec codec, std::string& error)
{
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
        error = "cannot read video file " + path;
        return false;
    }
    if (!parse(std::move(bytes), codec, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool ElementaryStream::parse(std::string bytes, VideoCodec codec, std::string& error)
{
    // Stored before splitting, so that the views point into the member and not into the argument.
    data_ = std::move(bytes);
    codec_ = codec;
    units_.clear();
    paramSets_.assign(codec == VideoCodec::H264 ? 2 : 3, std::string_view());
    AccessUnit current;
    bool sawVcl = false;
    for (std::string_view nal : splitAnnexB(data_)) {
        const NalInfo info = classify(nal, codec);
        // Splits only after picture data was seen, so leading parameter sets stay with their
        // picture: SPS, PPS, IDR, SEI, P gives {SPS, PPS, IDR} and {SEI, P}. Further slices of the
        // same picture do not split.
        if (sawVcl && (info.startsAccessUnit || info.firstSliceOfPicture)) {
            units_.push_back(std::move(current));
            current = AccessUnit();
            sawVcl = false;
        }
        if (info.paramSetSlot >= 0 && paramSets_[info.paramSetSlot].empty())
            paramSets_[info.paramSetSlot] = nal;
        current.nals.push_back(nal);
        current.intra = current.intra || info.intra;
        sawVcl = sawVcl || info.vcl;
    }
    if (sawVcl)
        units_.push_back(std::move(current));
    else if (!units_.empty())
        units_.back().nals.insert(units_.back().nals.end(), current.nals.begin(), current.nals.end());
    if (units_.empty()) {
        error = "no coded picture in the stream";
        return false;
    }
    for (auto ps : paramSets_)
        if (ps.empty()) {
            error = "parameter sets missing";
            return false;
        }
    // An unreadable SPS leaves the size at zero and does not fail the parse.
    size_ = spsPictureSize(paramSets_[codec == VideoCodec::H264 ? 0 : 1], codec);
    return true;
}

}  // namespace qsim
