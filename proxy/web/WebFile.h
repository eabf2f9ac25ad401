#pragma once
// Files of the web folder ("<base>/web/<name>"), opened only for names that stay inside it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// A plain file name or a relative path of plain names: no "..", no leading '/', no
// backslash, no control character, at most 79 characters.
bool WebNameIsSafe(std::string_view name);

// "<base>/web/<name>" (at most 259 characters); empty when the name is not safe.
std::string WebFilePath(std::string_view name);

// An open regular file of the web folder with its 64-bit size; closes itself.
class WebFile {
public:
    WebFile() = default;
    ~WebFile() { close(); }
    WebFile(const WebFile&) = delete;
    WebFile& operator=(const WebFile&) = delete;

    // Opens path (already formed) for binary reading; only regular files are accepted (a
    // folder opened as a file reports a huge size). errno tells why it failed.
    bool open(const std::string& path);
    void close();
    FILE* get() const { return f_; }
    uint64_t size() const { return size_; }

private:
    FILE* f_ = nullptr;
    uint64_t size_ = 0;
};
