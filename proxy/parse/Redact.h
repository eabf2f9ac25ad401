#pragma once
// Request and reply texts go to the logs; the credentials they carry must not.
#include <string>
#include <string_view>

// The text with every password-like value replaced by "****": the value of Authorization
// lines (the scheme stays), the user and password before an at sign in URLs, the auth=
// value of x-quorvel lines, and the publicauth= and ses= query values.
std::string RedactCredentials(std::string_view text);

// True when text may carry any of them (cheap test before building a copy).
bool MayCarryCredentials(std::string_view text);
