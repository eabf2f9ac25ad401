#include "web/TemplateFiles.h"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "web/WebFile.h"

namespace {

constexpr size_t KEPT_ENTRIES = 512;
constexpr size_t KEPT_BYTES = 8u << 20;
constexpr size_t KEPT_FILE_MAX = 256u << 10;  // larger files are read on every request

#ifdef _WIN32
// The Windows C runtime keeps whole seconds; files changed within the settling time are read
// again anyway, so the coarse clock loses no edit.
int64_t modifiedNs(const struct stat& st)
{
    return int64_t(st.st_mtime) * 1'000'000'000;
}
int64_t changedNs(const struct stat& st)
{
    return int64_t(st.st_ctime) * 1'000'000'000;
}
#else
int64_t nanoseconds(const timespec& t)
{
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
int64_t modifiedNs(const struct stat& st)
{
    return nanoseconds(st.st_mtim);
}
int64_t changedNs(const struct stat& st)
{
    return nanoseconds(st.st_ctim);
}
#endif

}  // namespace

std::shared_ptr<const TemplateText> TemplateText::parse(std::string text)
{
    auto t = std::make_shared<TemplateText>();
    t->text = std::move(text);
    const std::string_view s(t->text);
    auto add = [&](Part::Kind k, size_t begin, size_t length) {
        if (length > 0 || k != Part::Literal) t->parts.push_back({k, uint32_t(begin), uint32_t(length)});
    };
    size_t literal = 0;
    for (size_t at = s.find('$'); at != std::string_view::npos; at = s.find('$', at)) {
        if (s.size() - at < 4 || strncasecmp(s.data() + at, "$tw{", 4) != 0) {
            ++at;
            continue;
        }
        add(Part::Literal, literal, at - literal);
        const size_t close = s.find('}', at + 4);
        if (close == std::string_view::npos) return t;  // an unclosed tag ends the page
        const size_t length = close - at - 4;
        add(length <= TemplateFiles::TAG_MAX ? Part::Tag : Part::LongTag, at + 4, length);
        literal = at = close + 1;
    }
    add(Part::Literal, literal, s.size() - literal);
    return t;
}

bool TemplateFiles::stampOf(const std::string& path, Stamp& stamp)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp = {st.st_size, modifiedNs(st), changedNs(st), st.st_ino, st.st_dev};
    return true;
}

bool TemplateFiles::stampOf(int fd, Stamp& stamp)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp = {st.st_size, modifiedNs(st), changedNs(st), st.st_ino, st.st_dev};
    return true;
}

std::shared_ptr<const TemplateText> TemplateFiles::find(const std::string& path)
{
    Stamp now;
    if (!stampOf(path, now)) return nullptr;
    std::lock_guard guard(lock_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.stamp == now)) return nullptr;
    it->second.used = ++clock_;
    return it->second.text;
}

std::shared_ptr<const TemplateText> TemplateFiles::load(const std::string& path, WebFile& file,
                                                        uint64_t readMax)
{
    FILE* f = file.get();
    Stamp stamp;
    const bool stamped = f && stampOf(fileno(f), stamp);
    const uint64_t want = file.size() < readMax ? file.size() : readMax;
    std::string text(size_t(want), '\0');
    size_t got = 0;
    while (f && got < want) {
        const size_t n = std::fread(text.data() + got, 1, want - got, f);
        if (n == 0) break;
        got += n;
    }
    text.resize(got);
    // Kept only when the file stayed as it was while it was read.
    Stamp after;
    const bool whole =
        stamped && got == want && uint64_t(stamp.size) == want && stampOf(fileno(f), after) && after == stamp;
    auto parsed = TemplateText::parse(std::move(text));
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // A file changed just now may change again within the same tick of its times.
    if (whole && stamp.ctimeNs < nowNs - settleNs_ && stamp.mtimeNs < nowNs - settleNs_)
        keep(path, stamp, parsed);
    return parsed;
}

std::shared_ptr<const TemplateText> TemplateFiles::get(const std::string& path, uint64_t readMax)
{
    if (auto kept = find(path)) return kept;
    WebFile file;
    if (!file.open(path)) return nullptr;
    return load(path, file, readMax);
}

void TemplateFiles::keep(const std::string& path, const Stamp& stamp,
                         std::shared_ptr<const TemplateText> text)
{
    const size_t size = text->text.size();
    if (size > fileMax_ || size > bytesMax_ || entriesMax_ == 0) return;
    std::lock_guard guard(lock_);
    if (const auto it = entries_.find(path); it != entries_.end()) {
        bytes_ -= it->second.text->text.size();
        entries_.erase(it);
    }
    while (!entries_.empty() && (entries_.size() >= entriesMax_ || bytes_ + size > bytesMax_)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        bytes_ -= oldest->second.text->text.size();
        entries_.erase(oldest);
    }
    entries_[path] = Entry{stamp, std::move(text), ++clock_};
    bytes_ += size;
}

size_t TemplateFiles::entries()
{
    std::lock_guard guard(lock_);
    return entries_.size();
}

void TemplateFiles::clear()
{
    std::lock_guard guard(lock_);
    entries_.clear();
    bytes_ = 0;
}

TemplateFiles& webFiles()
{
    static TemplateFiles* files = new TemplateFiles(KEPT_ENTRIES, KEPT_BYTES, KEPT_FILE_MAX);
    return *files;
}
