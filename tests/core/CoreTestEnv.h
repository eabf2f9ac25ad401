#pragma once

#include <filesystem>
#include <string>

namespace coretest {

// A fresh directory under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Replaces every thread identifier "0x" + at least four hex digits by "0xTID",
// so log lines compare as exact strings; a shorter identifier is left as is.
std::string maskThreadIds(const std::string& text);

}  // namespace coretest
