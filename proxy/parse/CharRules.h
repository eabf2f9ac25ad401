#pragma once
// Character rules shared by the request parser and the ONVIF service.
#include <string>
#include <string_view>

// Allowed in server names and other values taken from requests: '-', '.', '/', digits,
// ':', '@', 'A'-'Z', 'a'-'z' and '`'.
bool isAllowedChar(char c);

// Cuts text at its first character that is neither allowed nor in extra.
void SafetyCheck(char* text, const char* extra);

// Lenient hexadecimal digit: exact for 0-9, A-F and a-f, some value for anything else.
int lenientHexDigit(char c);

// Replaces each '%' followed by two characters below 128 with the byte they spell
// (lenient digits); a '%' without two such characters ends the decoding.
std::string percentDecode(std::string_view text);
