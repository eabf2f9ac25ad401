/*
 * Turns saved option text into a word list and back. LoadConfigWords reads the file in chunks and
 * has SplitConfigWords cut it up; if that file does not open, the older one is tried, with a size
 * limit and spaces as the only separators. SaveConfigFile puts a space before each word, so words
 * without spaces or line ends come back unchanged on the next load.
 */
#include "core/ConfigFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/LogUnit.h"
#include "core/WindowsIndependent.h"

namespace {

constexpr size_t kOldConfigLimit = 260;

// Reads at most limit bytes of a file; false when it cannot be opened.
bool readFile(const char* path, std::string& out, size_t limit)
{
    FILE* f = std::fopen(path, "rbe");
    if (!f) return false;
    char chunk[4096];
    while (out.size() < limit) {
        const size_t want = std::min(sizeof(chunk), limit - out.size());
        const size_t got = std::fread(chunk, 1, want, f);
        // End of file and a read error both stop here; what was read so far is kept and counts as
        // success.
        if (got == 0) break;
        out.append(chunk, got);
    }
    std::fclose(f);
    return true;
}

}  // namespace

std::vector<std::string> SplitConfigWords(std::string_view text, bool lineEndsAreSpaces, size_t maxWords)
{
    std::vector<std::string> words;
    auto isSeparator = [&](char c) { return c == ' ' || (lineEndsAreSpaces && (c == '\r' || c == '\n')); };
    size_t pos = 0;
    while (pos < text.size() && words.size() < maxWords) {
        while (pos < text.size() && isSeparator(text[pos])) ++pos;
        const size_t start = pos;
        while (pos < text.size() && !isSeparator(text[pos])) ++pos;
        // After trailing separators start is already at the end of the text; this test then
        // prevents an empty word, so "a  b " gives just "a" and "b".
        if (pos > start) words.emplace_back(text.substr(start, pos - start));
    }
    return words;
}

bool LoadConfigWords(const char* cfgPath, const char* oldCfgPath, std::vector<std::string>& words)
{
    logger.lprintf(LogUnit::LOG_INFO, "Opening config file %s\r\n", cfgPath);
    std::string text;
    if (readFile(cfgPath, text, SIZE_MAX)) {
        words = SplitConfigWords(text, true);
        return true;
    }
    if (readFile(oldCfgPath, text, kOldConfigLimit)) {
        logger.lprintf(LogUnit::LOG_INFO, "Opening old config file %s\r\n", oldCfgPath);
        words = SplitConfigWords(text, false);
        return true;
    }
    words.clear();
    return false;
}

bool SaveConfigFile(const char* cfgPath, const std::vector<std::string>& words)
{
    FILE* f = fopenOwnerOnly(cfgPath);
    if (!f) return false;
    for (const std::string& word : words) {
        std::fputc(' ', f);
        std::fwrite(word.data(), 1, word.size(), f);
    }
    // Buffered text may reach the disk only on closing, so a full disk can first show up in this
    // result.
    return std::fclose(f) == 0;
}
