#include "convert/ConverterUrl.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "convert/SpawnCmd.h"
#include "parse/RTSPHeader.h"

namespace {

bool unreserved(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncode(std::string_view text, bool plusForBlank)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ' && plusForBlank) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string ConverterSourceUrl(const RTSPHeader& h, std::string_view address, std::string_view port,
                               std::string_view query)
{
    std::string url = "rtsp://" + PercentEncode(h.user) + ":" + PercentEncode(h.password) + "@";
    url.append(address).append(":").append(port).append("/");
    url += PercentEncode(h.server, true) + ":" + std::to_string(h.serverPort) + "/" +
           PercentEncode(h.source, true);
    if (!query.empty()) url.append("?").append(query);
    return url;
}

bool FolderPartAllowed(std::string_view part)
{
    if (part.empty() || part.front() == '.' || part.find("..") != std::string_view::npos) return false;
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != ' ' && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

std::string ConverterFolder(std::string_view kind, const RTSPHeader& h)
{
    if (!FolderPartAllowed(h.server) || !FolderPartAllowed(h.source)) return {};
    std::string folder = std::string(kind) + "/" + h.server + std::to_string(h.serverPort) + "+" + h.source;
    for (char& c : folder)
        c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folder;
}

bool ConverterUrlAllowed(std::string_view url)
{
    std::string scheme(url.substr(0, url.find("://")));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "rtsp" && scheme != "http" && scheme != "https") return false;
    if (url.size() <= scheme.size() + 3) return false;
    for (const char ch : url)
        if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return false;
    return true;
}

bool CommandFromFile(const char* file, const std::string& url, std::vector<std::string>& argv)
{
    argv.clear();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file, "rbe"), &std::fclose);
    if (!f) return false;
    char line[1000] = {};
    if (!std::fgets(line, sizeof line, f.get())) return false;
    int count = SPAWN_MAX_ARGS + 1;
    if (ParseArgs(line, count, argv) == 0) return false;
    int found = 0;
    for (const auto& arg : argv)
        for (size_t at = arg.find("%s"); at != std::string::npos; at = arg.find("%s", at + 2)) ++found;
    if (found != 1) {
        argv.clear();
        return false;
    }
    for (auto& arg : argv)
        if (const size_t at = arg.find("%s"); at != std::string::npos) {
            arg.replace(at, 2, url);
            break;
        }
    return true;
}
