/*
 * Turns the short date texts of recording requests into a fixed 28-character range, and splits a
 * recording's file name into date fields. FillDRange writes a default range from the given clock,
 * then lets the text override parts of it; the overload without a clock supplies the current UTC
 * time.
 */
#include "upstream/QrDateRange.h"

#include <cstdio>
#include <cstring>

#include "core/FieldCopy.h"

namespace qr {

namespace {

// Leading decimal number (optional sign), clamped so that arithmetic on it stays defined.
long long leadingNumber(std::string_view s)
{
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long n = 0;
    // Digits past the cap are still consumed but no longer added, so n stays below 10^13.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (n < 1000000000000LL) n = n * 10 + (s[i] - '0');
    return neg ? -n : n;
}

int numberAt(std::string_view s, size_t pos)
{
    return pos < s.size() ? int(leadingNumber(s.substr(pos)) % 1000000000LL) : 0;
}

bool allDigits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Formats into out without ever writing past its DRANGE_LEN characters.
template <typename... Args> void format(char (&out)[DRANGE_LEN + 1], const char* fmt, Args... args)
{
    char tmp[96];
    std::snprintf(tmp, sizeof tmp, fmt, args...);
    copyField(out, tmp);
}

}  // namespace

int FillDRange(std::string_view text, char (&out)[DRANGE_LEN + 1], const std::tm& now)
{
    int mode = 3;
    if (!text.empty() && (text[0] == 'G' || text[0] == 'R')) {
        mode = text[0] == 'G' ? 5 : 3;
        text.remove_prefix(1);
    }
    long long number = leadingNumber(text);
    int day = now.tm_mday, month = now.tm_mon + 1, year = now.tm_year + 1900;

    if (text.size() == DRANGE_LEN) {
        std::memset(out, 0, sizeof out);
        std::memcpy(out, text.data(), DRANGE_LEN);
        return mode;
    }
    // Keeps DDMMYYYYhh of an overlong text, so that the copies below never exceed the 14
    // characters each end has.
    if (text.size() > 14) text = text.substr(0, 10);

    // Default: from an hour ago to the end of today, so 14:25 starts at 132500. In hour 0 it
    // starts at midnight, since hour - 1 would be negative.
    if (now.tm_hour == 0)
        format(out, "%02d%02d%04d000000%02d%02d%04d235959", day, month, year, day, month, year);
    else
        format(out, "%02d%02d%04d%02d%02d00%02d%02d%04d235959", day, month, year, now.tm_hour - 1, now.tm_min,
               day, month, year);
    if (number == 0) return mode;

    format(out, "%02d%02d%04d000000%02d%02d%04d235959", day, month, year, day, month, year);
    if (text.size() >= 8) {
        // A date (and maybe an hour) written over both ends of today's range.
        std::memcpy(out, text.data(), text.size());
        // With 10 characters, the tails 0000 and 5959 stay from today's range and span that whole
        // hour.
        std::memcpy(out + 14, text.data(), text.size());
    } else if (text.size() < 7) {
        // One or two digits are an hour, three or four hhmm, otherwise hhmmss; the range lasts one
        // hour. "930" becomes 93000, written as 093000 to 103000.
        long long t = text.size() <= 2 ? number * 10000 : text.size() <= 4 ? number * 100 : number;
        format(out, "%02d%02d%04d%06lld%02d%02d%04d%06lld", day, month, year, t, day, month, year, t + 10000);
    }
    return mode;
}

int FillDRange(std::string_view text, char (&out)[DRANGE_LEN + 1])
{
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return FillDRange(text, out, utc);
}

bool DateFromFileName(std::string_view f, FileDate& d)
{
    if (f.size() > 10 && f[2] == '-' && f[5] == '-' && f[10] == '_') {
        d.day = numberAt(f, 0);
        d.month = numberAt(f, 3);
        d.year = numberAt(f, 6);
        d.hour = numberAt(f, 11);
        d.minute = numberAt(f, 14);
        d.second = numberAt(f, 17);
        return true;
    }
    if (f.size() >= 15 && f[8] == '_' && allDigits(f.substr(0, 8)) && allDigits(f.substr(9, 6))) {
        int t = numberAt(f, 9);
        d.hour = t / 10000;
        d.minute = t / 100 % 100;
        // 20240131 splits into 2024, 1 and 31.
        int date = numberAt(f, 0);
        d.year = date / 10000;
        d.month = date / 100 % 100;
        d.day = date % 100;
        d.second = numberAt(f, 13);
        return true;
    }
    return false;
}

}  // namespace qr
