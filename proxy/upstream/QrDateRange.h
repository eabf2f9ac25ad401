// Date texts of recording requests: the 28-character range of a file list and
// the start time taken from a recording's file name.
#pragma once

#include <ctime>
#include <string_view>

namespace qr {

constexpr size_t DRANGE_LEN = 28;

// Fills out (DRANGE_LEN characters and a terminating zero) with the range
// DDMMYYYYhhmmss DDMMYYYYhhmmss chosen by text; returns the mode byte (5 for a
// leading "G", else 3). nowUtc is the present date and time.
int FillDRange(std::string_view text, char (&out)[DRANGE_LEN + 1], const std::tm& nowUtc);
int FillDRange(std::string_view text, char (&out)[DRANGE_LEN + 1]);

struct FileDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads "DD-MM-YYYY_hh-mm-ss..." or "YYYYMMDD_hhmmss..."; any other text leaves
// date as it was and returns false.
bool DateFromFileName(std::string_view file, FileDate& date);

}  // namespace qr
