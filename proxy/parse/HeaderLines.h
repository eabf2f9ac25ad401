#pragma once
// Line-oriented helpers over request texts whose lines end in '\n' (carriage returns
// already removed). A header line matches a name when it begins, right after a '\n',
// with that name (case-insensitive); only the first matching line counts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Value of the first line that begins with name: the text after the name up to the next
// '\n'. Nothing when no line matches, when no '\n' follows, or when the value is longer
// than maxLen characters.
std::optional<std::string_view> findHeaderValue(std::string_view text, std::string_view name,
                                                size_t maxLen = SIZE_MAX);

// Where the value of the first matching line starts (no '\n' needed after it).
std::optional<std::string_view> findHeaderRest(std::string_view text, std::string_view name);

// Leading decimal number in the manner of atoi (leading blanks, a sign), saturated to int32.
int32_t parseLeadingInt(std::string_view text);

bool startsWithNoCase(std::string_view text, std::string_view prefix);

// Decimal number after the first line that begins with name; -1 when no line matches.
int32_t RTSP_GetParamInt(const char* text, const char* name);

// size > 0: copies the rest of the first matching line into out (emptied first) and returns
// out; null when no line matches, the value has size characters or more, or no '\n' follows.
// size 0: returns a pointer to the value inside text (null when no line matches).
char* RTSP_GetParameter(const char* text, const char* name, char* out, size_t size);

int strcount(const char* text, char c);
