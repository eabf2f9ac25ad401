#pragma once
// How the web server answers a page name: content type, cache line, delivery and whether
// a "livestr" name of this kind goes to the HLS/JPEG controller. Judged on the last three
// (or four) characters of the name, without regard to case; the first matching row wins.
#include <string_view>

#include "web/HtmlEscape.h"

enum class Delivery { Whole, Chunked, Template };

struct PageClass {
    std::string_view match;   // the suffix that matched; empty for the default row
    const char* contentType;  // complete header line(s)
    int maxAge;               // > 0: "Cache-Control: max-age=%d"; 0: no-store line; -1: no cache line
    Delivery delivery;
    bool hls;
    bool xml;  // no WWW-Authenticate line
    TemplateEscape escape;
};

const PageClass& ClassifyPage(std::string_view name);

bool EndsWithNoCase(std::string_view text, std::string_view tail);
bool StartsWithNoCase(std::string_view text, std::string_view head);
