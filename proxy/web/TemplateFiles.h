#pragma once
// Files of the web folder kept in memory between requests, templates split into their
// literal runs and "$tw{...}" tags once instead of being read and scanned on every request.
//
// An entry is used only while the file's size, modification and change times and inode
// are what they were when it was read, so an edited file takes effect on the next request;
// a file changed within the last seconds before its reading is read again each time (its
// times may not yet tell a second change within the same clock tick). Thread-safe; bounded
// in entries and bytes, the least recently used entry giving way.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class WebFile;

// A file's text and its template parts.
struct TemplateText {
    struct Part {
        enum Kind : uint8_t { Literal, Tag, LongTag };  // LongTag: over the tag limit, expands to nothing
        Kind kind;
        uint32_t begin;
        uint32_t length;
    };
    std::string text;
    std::vector<Part> parts;  // in order; an unclosed tag ends them (it ends the page)

    std::string_view view(const Part& p) const { return std::string_view(text).substr(p.begin, p.length); }
    static std::shared_ptr<const TemplateText> parse(std::string text);
};

class TemplateFiles {
public:
    static constexpr size_t TAG_MAX = 1000;  // longer tags yield nothing

    // settleNs: how long ago a file's last change must be for its text to be kept.
    TemplateFiles(size_t entriesMax, size_t bytesMax, size_t fileMax, int64_t settleNs = 2'000'000'000)
        : entriesMax_(entriesMax), bytesMax_(bytesMax), fileMax_(fileMax), settleNs_(settleNs)
    {
    }

    // The kept text of path while the file is unchanged; null when it is not kept (or has
    // changed, or is gone: the caller then opens it as usual and reports what fails).
    std::shared_ptr<const TemplateText> find(const std::string& path);
    // Reads the opened file (size bytes at most readMax from its position) and keeps it when
    // it is small enough. Null when fewer bytes than its size could be read.
    std::shared_ptr<const TemplateText> load(const std::string& path, WebFile& file, uint64_t readMax);
    // find, else open and load; null when the file cannot be opened (errno tells why).
    std::shared_ptr<const TemplateText> get(const std::string& path, uint64_t readMax);

    void clear();
    size_t entries();

private:
    struct Stamp {
        off_t size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        ino_t inode = 0;
        dev_t device = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const TemplateText> text;
        uint64_t used = 0;
    };
    static bool stampOf(const std::string& path, Stamp& stamp);
    static bool stampOf(int fd, Stamp& stamp);
    void keep(const std::string& path, const Stamp& stamp, std::shared_ptr<const TemplateText> text);

    const size_t entriesMax_, bytesMax_, fileMax_;
    const int64_t settleNs_;
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
};

// The web folder's files, for the page responder and the template engine.
TemplateFiles& webFiles();
