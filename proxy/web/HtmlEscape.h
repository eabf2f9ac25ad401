#pragma once
// Escaping of values printed into pages, so that no request, cookie, Host line or
// streaming-server text can add markup or script to a page.
#include <string>
#include <string_view>

// How values are printed into a template page: HTML/XML text and attributes, JavaScript
// string literals, or unchanged.
enum class TemplateEscape { Html, Js, None };

// Appends text with & < > " ' written as entities.
void AppendHtmlEscaped(std::string& out, std::string_view text);
// Appends text fit for the inside of a '...' or "..." JavaScript string (also inside a
// <script> element): quotes, backslash, < > &, control characters and the line
// separators U+2028/U+2029 as escapes.
void AppendJsEscaped(std::string& out, std::string_view text);
void AppendEscaped(std::string& out, std::string_view text, TemplateEscape how);
// Percent-encodes everything but unreserved characters (RFC 3986): for user names and
// passwords placed into URLs.
std::string PercentEncode(std::string_view text);
