// Audio frames read from a file: raw G.711 (A-law or mu-law, 8 kHz mono, cut into 20 ms frames),
// AMR-NB storage format ("#!AMR\n" then frames, each sent with its ToC byte) or Opus in Ogg.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qsim {

struct AudioFrame {
    std::string_view data;
    uint32_t durationUs = 0;
};

class AudioSource {
public:
    bool load(const std::string& path, uint32_t codec, std::string& error);
    bool parse(std::string bytes, uint32_t codec, std::string& error);
    const std::vector<AudioFrame>& frames() const { return frames_; }

private:
    bool parseG711(std::string& error);
    bool parseAmr(std::string& error);
    bool parseOggOpus(std::string& error);

    std::string data_;
    std::vector<AudioFrame> frames_;
};

// Duration in microseconds of an Opus packet from its TOC byte(s) (RFC 6716 section 3.1); 0 when malformed.
uint32_t opusPacketDurationUs(std::string_view packet);

}  // namespace qsim
