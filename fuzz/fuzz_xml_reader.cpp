// libFuzzer target: any text through every reader call with the paths the ONVIF service
// and the discovery responder use; results must point inside the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "parse/XmlReader.h"

namespace {

void checkInside(const char* p, const std::string& text)
{
    if (p && (p < text.c_str() || p > text.c_str() + text.size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    const char* paths[] = {"Envelope.Body", "Envelope.Header.Security.UsernameToken.Username",
                           "Envelope.Body.ContinuousMove.Velocity", "Body.Probe.Types", "Header.MessageID"};
    char out[100];
    for (const char* path : paths) {
        const char* start = XML_GetElementDataStart(text.c_str(), path);
        checkInside(start, text);
        const int n = XML_GetElementData(text.c_str(), path, out, sizeof out);
        if (n >= 0 && n < static_cast<int>(sizeof out) && std::strlen(out) != static_cast<size_t>(n))
            __builtin_trap();
        if (start) {
            checkInside(XML_SkipElement(start), text);
            XML_GetElementName(start, out, sizeof out);
            if (XML_GetElementAttribute(start, "x", out, sizeof out) >= static_cast<int>(sizeof out))
                __builtin_trap();
        }
    }
    for (const char* p = std::strchr(text.c_str(), '<'); p; p = std::strchr(p + 1, '<'))
        checkInside(XML_SkipElement(p), text);
    return 0;
}
