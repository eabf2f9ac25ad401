/*
 * Reads a file in 64 KiB pieces into the caller's string, giving up once the content passes the
 * limit.
 */
#include "WholeFile.h"

#include <fstream>

namespace qsim {

bool readWholeFile(const std::string& path, std::string& out, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.clear();
    char buf[65536];
    // The last, short read sets failbit; gcount() still reports its bytes.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<size_t>(in.gcount()));
        if (out.size() > limit) return false;
    }
    return true;
}

}  // namespace qsim
