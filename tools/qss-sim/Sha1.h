// One-shot SHA-1 (FIPS 180-4), used to check WS-Security password digests.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qsim {

std::array<uint8_t, 20> sha1(std::string_view data);

}  // namespace qsim
