/*
 * Turns a requested name into a path under the web folder and opens it as a regular file. A
 * refused name becomes an empty path, which open() rejects with ENOENT, so the two calls can be
 * chained and only the last result tested.
 */
#include "web/WebFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/LogUnit.h"

namespace {
constexpr size_t NAME_MAX_CHARS = 79;
constexpr size_t PATH_MAX_CHARS = 259;
}  // namespace

bool WebNameIsSafe(std::string_view name)
{
    if (name.empty() || name.size() > NAME_MAX_CHARS || name.front() == '/') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
    // No element may climb out: "..", also at the start or the end.
    size_t start = 0;
    while (start <= name.size()) {
        // On the last element slash is npos, and npos - start still reaches the end: "a/.." splits
        // into "a" and "..", and is refused.
        const size_t slash = name.find('/', start);
        const std::string_view element = name.substr(start, slash - start);
        if (element == ".." || element == ".") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return name.back() != '/';
}

std::string WebFilePath(std::string_view name)
{
    if (!WebNameIsSafe(name)) return {};
    std::string path = logger.logPath[0] ? logger.logPath : ".";
    path += "/web/";
    path.append(name);
    if (path.size() > PATH_MAX_CHARS) return {};
    return path;
}

bool WebFile::open(const std::string& path)
{
    close();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return false;
    struct stat st {};
    // Asked of the open handle rather than the path, so type and size belong to the file actually
    // read.
    if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        // Set after close(), because fclose may change errno.
        errno = EISDIR;
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

void WebFile::close()
{
    if (f_) std::fclose(f_);
    f_ = nullptr;
    size_ = 0;
}
