// Tiny Annex-B streams built in memory, so that most tests need no ffmpeg.
#pragma once

#include <string>
#include <vector>

#include "SimTestClient.h"

namespace simtest {

// A real 320x240 baseline SPS and its PPS (as an encoder writes them).
inline const std::string kSps320x240 = unhex("6742c00dda0507ec0440000003004000000c83c50aa8");
inline const std::string kPps = unhex("68ce0fc8");

// A slice NAL unit: header byte, a first byte with first_mb_in_slice = 0, then size - 2 filler
// bytes that never form a start code.
inline std::string slice(char header, size_t size, char fill)
{
    std::string nal{header, '\x88'};
    nal.append(size - 2, fill);
    return nal;
}

struct SyntheticStream {
    std::string bytes;                            // the Annex-B file
    std::vector<std::vector<std::string>> units;  // the access units it should split into
};

// frames access units: the first is SPS, PPS, IDR (3000 bytes); the rest single P slices of varying size.
inline SyntheticStream syntheticH264(int frames)
{
    SyntheticStream s;
    const std::string sc4("\0\0\0\1", 4), sc3("\0\0\1", 3);
    for (int i = 0; i < frames; ++i) {
        std::vector<std::string> unit;
        if (i == 0)
            unit = {kSps320x240, kPps, slice('\x65', 3000, '\x5a')};
        else
            unit = {slice('\x41', 100 + static_cast<size_t>(i) * 37, static_cast<char>('\x10' + i))};
        for (size_t k = 0; k < unit.size(); ++k) s.bytes += (k == 0 ? sc4 : sc3) + unit[k];
        s.units.push_back(unit);
    }
    return s;
}

}  // namespace simtest
