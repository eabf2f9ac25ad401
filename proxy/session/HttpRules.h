// Rules the web handlers share: which pages are login-guarded pages and which are the
// four control pages, a query value as the page meant it, and closing after an answer.
#pragma once

#include <strings.h>

#include <string>
#include <string_view>

#include "core/FieldCopy.h"
#include "parse/RTSPHeader.h"
#include "web/PageClass.h"

// "ptz.html", "profile.html", "camera.html", "intraframe.html" (any case).
inline bool IsControlPage(std::string_view page)
{
    for (std::string_view p : {"ptz.html", "profile.html", "camera.html", "intraframe.html"})
        if (page.size() == p.size() && strncasecmp(page.data(), p.data(), p.size()) == 0) return true;
    return false;
}

// An .html page (any case) other than the control pages: shown with an error on the login
// page rather than refused with a status.
inline bool IsLoginPage(std::string_view page)
{
    return EndsWithNoCase(page, ".html") && !IsControlPage(page);
}

// A value that points into the query runs to the next '&'.
inline std::string QueryValue(const char* p)
{
    if (!p) return {};
    const std::string_view v(p);
    return std::string(v.substr(0, v.find('&')));
}

// Download names go to the streaming server and into a header line: plain file names only.
inline bool PlainFileName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// Pages that ask for credentials: converter pages (routed without regard to case, so
// protected the same way), pages and ONVIF answers.
inline bool IsProtectedPage(std::string_view page)
{
    return StartsWithNoCase(page, "livestr.") || page.ends_with(".html") || page.ends_with(".xml");
}

// Makes the receive loop close the connection once the current answer is out.
inline void CloseAfterReply(RTSPHeader& r)
{
    copyField(r.method, "T");
}
