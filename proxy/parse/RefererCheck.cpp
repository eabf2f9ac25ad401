/*
 * Sorts a request by its Referer line, or by its Origin line when Referer is missing or empty,
 * into one of three refererState values.
 */
#include "parse/HeaderLines.h"
#include "parse/ParseDetail.h"

namespace parse_detail {

void checkReferer(std::string_view text, RTSPHeader& h)
{
    constexpr size_t VALUE_MAX = 259;
    auto value = findHeaderValue(text, "Referer: ", VALUE_MAX);
    if (!value || value->empty()) value = findHeaderValue(text, "Origin: ", VALUE_MAX);
    if (!value) {
        h.refererState = 1;
        return;
    }
    const size_t slash = value->find('/');
    if (slash == std::string_view::npos || value->substr(slash, 2) != "//") {
        h.refererState = 2;
        return;
    }
    const std::string_view after = value->substr(slash + 2);
    bool self = after.substr(0, std::string_view(h.host).size()) == h.host;
    if (self && h.viaTls) self = slash >= 2 && (*value)[slash - 2] == 's';
    h.refererState = self ? 2 : 0;
}

}  // namespace parse_detail
