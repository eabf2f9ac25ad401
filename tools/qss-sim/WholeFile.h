// Reading a media or list file into memory at once, with a size limit.
#pragma once

#include <cstddef>
#include <string>

namespace qsim {

// False when the file cannot be opened or is larger than limit.
bool readWholeFile(const std::string& path, std::string& out, size_t limit = 256u << 20);

}  // namespace qsim
