#include "session/WebAnswerAtOnce.h"

#include "parse/HeaderLines.h"
#include "session/HttpRules.h"
#include "web/PageClass.h"
#include "web/TemplateFiles.h"
#include "web/WebFile.h"

namespace {

// The status line and header lines in front of a kept file, with room to spare.
constexpr size_t HEADER_ROOM = 1024;

}  // namespace

bool WebAnswerAtOnce(std::string_view request, size_t room)
{
    constexpr std::string_view get = "GET /";
    if (room <= HEADER_ROOM || !request.starts_with(get)) return false;
    const size_t lineEnd = request.find('\n');
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view line = request.substr(0, lineEnd);
    const size_t nameEnd = line.find(' ', get.size());
    if (nameEnd == std::string_view::npos) return false;
    const std::string_view name = line.substr(get.size(), nameEnd - get.size());
    // Queries steer pages and escapes need decoding: both take the ordinary way.
    if (name.empty() || name.find_first_of("?%+&;") != std::string_view::npos) return false;
    // Pages that ask for credentials or run a converter, and files streamed or built.
    if (IsProtectedPage(name) || StartsWithNoCase(name, "livestr")) return false;
    const PageClass& cls = ClassifyPage(name);
    if (cls.delivery != Delivery::Whole || cls.hls) return false;
    // A body, a WebSocket upgrade or a tunnel turn the GET into something that waits.
    const std::string_view header = request.substr(lineEnd);
    if (header.find("Content-Length:") != std::string_view::npos || findHeaderRest(header, "Upgrade") ||
        findHeaderRest(header, "Sec-WebSocket-Key") || findHeaderRest(header, "x-sessioncookie"))
        return false;
    const std::string path = WebFilePath(name);
    if (path.empty()) return false;
    const auto kept = webFiles().find(path);
    return kept && kept->text.size() <= room - HEADER_ROOM;
}
