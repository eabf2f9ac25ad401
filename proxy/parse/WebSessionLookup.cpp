#include "parse/ParseDetail.h"

namespace parse_detail {

// Web sessions are created by the template engine and kept by the cookie manager;
// a build without it knows no sessions, so an identifier names nothing.
void useWebSession(std::string_view, RTSPHeader& h)
{
    h.webSession = nullptr;
}

}  // namespace parse_detail
