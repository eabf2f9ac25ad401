// Minimal JSON text helpers for the frame record.
#pragma once

#include <string>
#include <string_view>

namespace qsim {

// Quoted JSON string; control bytes and bytes above 0x7E become \u00XX, so any byte sequence gives valid
// JSON.
std::string jsonString(std::string_view text);
std::string hexBytes(std::string_view bytes);

}  // namespace qsim
