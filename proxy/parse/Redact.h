#pragma once
// Request and reply texts go to the logs; the credentials they carry must not.
#include <string>
#include <string_view>

// The text with every password-like value replaced by "****": the value of Authorization
// lines (the scheme stays), the user and password before an at sign in URLs, the auth=
// value of x-quorvel lines, the publicauth= and ses= query values, and a Base64 query of
// an html page that decodes to any of them.
std::string RedactCredentials(std::string_view text);

// True when text may carry any of them in clear (cheap test before building a copy).
bool MayCarryCredentials(std::string_view text);
