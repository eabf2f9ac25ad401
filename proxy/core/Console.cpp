// Admin console commands and the thread list.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "core/Startup.h"

namespace {

// Sizes the word list and its copies in ProcessCommand alike; the two must stay equal.
constexpr int kMaxWords = 9;

// Appends formatted text at buf+used, never past bufSize; returns the new length.
size_t appendf(char* buf, size_t bufSize, size_t used, const char* fmt, ...) PRINTF_FORMAT(4, 5);
size_t appendf(char* buf, size_t bufSize, size_t used, const char* fmt, ...)
{
    if (used >= bufSize) return used;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf + used, bufSize - used, fmt, args);
    va_end(args);
    if (n < 0) return used;
    // vsnprintf returns the length the whole text would have had, so it is held to the index of
    // the terminator. With bufSize 10, used 6 and 8 new characters, 3 are written and 9 is
    // returned, which a further call can append at without harm.
    return std::min(used + static_cast<size_t>(n), bufSize - 1);
}

// Value of a class given by label prefix (case-insensitive) or number.
int classValue(const char* text)
{
    // The position in this table is the bit number: "evnt" matches index 2 and gives 4, the value
    // of LOG_EVNT. The first match wins, so "f" means FMSG (16) and "fc" is needed for FCMD (64).
    // Text that matches no label is read as a number.
    static const char* const labels[] = {"ERR  ", "INFO ", "EVNT ", "MSG  ", "FMSG ", "CMD  ", "FCMD "};
    const size_t len = std::strlen(text);
    for (int i = 0; i < 7; ++i)
        if (len <= 5 && strncasecmp(text, labels[i], len) == 0) return 1 << i;
    return std::atoi(text);
}

}  // namespace

// Appends after the text already in buf, so the caller must empty or fill it first; the "info"
// reply relies on this to put the thread list ahead of the help.
int LogUnit::helpText(char* buf, size_t bufSize)
{
    size_t n = std::strlen(buf);
    n = appendf(buf, bufSize, n, "QProxy %s admin console\r\n\r\n", PROGRAM_VERSION);
    n = appendf(buf, bufSize, n,
                "Debug options:\r\n"
                "  help                   Help\r\n"
                "  class [+/-]<class num> Show/Set Class of log events to record\r\n"
                "                         +/- add or substract class num/code specified.\r\n"
                "                         e.g \"class +2 +EVNT\" enables Info and Events.\r\n"
                "  info                   Info\r\n"
                "  quit                   Quit\r\n"
                "  echo                   Toggle local echo (echo is %s)\r\n"
                "  shutdown               shutdown now.\r\n"
                "\r\n"
                "Classes are: ERR INFO EVNT MSG FMSG CMD FCMD HTTP HEAD\r\n"
                "Press Return to resume logging output to this window...\r\n"
                "> ",
                echo ? "ON" : "OFF");
    return static_cast<int>(n);
}

// Applies the words from left to right to the running mask; a word without a sign replaces it.
// From 299, "class -2 +evnt" goes to 297 and then 301. Without arguments the mask is only shown.
// The words must not lie in buf, which is overwritten by the reply.
int LogUnit::classCommand(char** words, int count, char* buf, size_t bufSize)
{
    for (int i = 1; i < count; ++i) {
        char* word = words[i];
        // A line end left on the last word would make the label comparison in classValue fail.
        if (char* nl = std::strchr(word, '\n')) std::memmove(nl, nl + 1, std::strlen(nl + 1) + 1);
        if (word[0] == '+')
            classMask |= classValue(word + 1);
        else if (word[0] == '-')
            classMask &= classValue(word + 1) ^ 65535;
        else
            classMask = classValue(word);
    }
    // Taken once, so that the number and the names in the reply agree.
    const int mask = classMask;
    // Nine names of five characters, each with a space after it, take 54 bytes.
    char labels[64] = "";
    size_t used = 0;
    for (int bit = 1; bit <= LOG_HEAD; bit <<= 1)
        if (mask & bit) used = appendf(labels, sizeof(labels), used, "%s ", classNames[bit]);
    buf[0] = 0;
    return static_cast<int>(appendf(buf, bufSize, 0, "Logged Classes = %d %s\r\n> ", mask, labels));
}

// The first letter alone selects quit, class, echo and info; only shutdown is compared in full and
// needs its second word. Empty and unknown lines get the help text.
bool LogUnit::ProcessCommand(char* line, size_t bufSize)
{
    if (!line || bufSize == 0) return true;
    _strlwr(line);

    // Words of the line; the last still carries the line end. Words beyond
    // the ninth are ignored.
    char* words[kMaxWords];
    int count = 0;
    for (char* p = line; *p && count < kMaxWords;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        words[count++] = p;
        while (*p && *p != ' ') ++p;
        if (*p) *p++ = 0;
    }
    // The words live in the buffer the reply is written to: keep copies.
    char saved[kMaxWords][64];
    char* copies[kMaxWords];
    for (int i = 0; i < count; ++i) {
        std::snprintf(saved[i], sizeof(saved[i]), "%s", words[i]);
        copies[i] = saved[i];
    }

    const char first = count > 0 ? copies[0][0] : 0;
    if (first == 'q') {
        line[0] = 0;
        return false;
    }
    if (first == 'c') {
        classCommand(copies, count, line, bufSize);
        return true;
    }
    if (first == 'e') {
        echo = !echo;
        line[0] = 0;
        helpText(line, bufSize);
        return true;
    }
    if (first == 'i') {
        line[0] = 0;
        ShowThreads(line, bufSize);
        helpText(line, bufSize);
        return true;
    }
    // Comparing just three characters of "now" lets the line end still attached to it pass.
    if (count >= 2 && std::strncmp(copies[0], "shutdown", 8) == 0 && std::strncmp(copies[1], "now", 3) == 0) {
        line[0] = 0;
        RTSPShutdown();
        return false;
    }
    line[0] = 0;
    helpText(line, bufSize);
    return true;
}

int LogUnit::ShowThreads(char* buf, size_t bufSize)
{
    // Held across the loop so that the table stays fixed while it is walked; lprintf takes the
    // same lock again, which therefore has to be re-entrant.
    CriticalSectionGuard guard(tableLock);
    threadNameLocked(GetCurrentThreadId());  // the caller is listed too, as lprintf adds it
    const size_t start = buf && bufSize ? strnlen(buf, bufSize - 1) : 0;
    size_t used = start;
    for (const auto& [id, name] : threadNames) {
        const char* shown = name ? name : "NULL";
        lprintf(LOG_INFO, "Thread 0x%x %s\r\n", id, shown);
        if (buf && bufSize) used = appendf(buf, bufSize, used, "Thread 0x%x %s\r\n", id, shown);
    }
    return static_cast<int>(used - start);
}
