/*
 * Finds elements, names, attributes and text in a SOAP text by scanning for '<' and '>', with no
 * tree and no state kept between calls. XML_GetElementDataStart goes down a dotted path one
 * component at a time: siblings that do not match are stepped over whole by skipFrom, and a match
 * moves the search into its content. XML_GetElementData then measures the text from there to the
 * next '<'. Values reach the caller's buffer through copyOut, which writes a whole value or
 * nothing.
 */
#include "parse/XmlReader.h"

#include <strings.h>

#include <cstring>
#include <string_view>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameEnd(char c)
{
    // The terminating NUL ends a name too, which stops the scan loops on a tag cut off by the end
    // of the text.
    return c == 0 || isBlank(c) || c == '/' || c == '>';
}

// Local name of the tag whose '<' is at lt (prefix up to the first ':' dropped).
std::string_view localName(const char* lt)
{
    const char* start = lt + 1;
    const char* end = start;
    while (!isNameEnd(*end)) ++end;
    const void* colon = std::memchr(start, ':', static_cast<size_t>(end - start));
    if (colon) start = static_cast<const char*>(colon) + 1;
    return {start, static_cast<size_t>(end - start)};
}

// Markup at lt that has no content: comments, "<?...?>", "<!...>". Returns the position
// after it, or null when it never ends; lt itself when it is an ordinary tag.
const char* skipMarkup(const char* lt)
{
    if (std::strncmp(lt, "<!--", 4) == 0) {
        const char* end = std::strstr(lt + 4, "-->");
        return end ? end + 3 : nullptr;
    }
    if (lt[1] == '?' || lt[1] == '!') {
        const char* gt = std::strchr(lt, '>');
        return gt ? gt + 1 : nullptr;
    }
    return lt;
}

// Iterative walk over one element (lt at its '<'); null on any missing '<' or '>' or
// when the nesting runs deeper than the limit.
const char* skipFrom(const char* lt)
{
    // Counts open elements: in "<a><b/></a>" it is 1 after "<a>", still 1 after "<b/>" and 0 after
    // "</a>", where the walk ends. Names of end tags are not compared.
    int depth = 0;
    const char* p = lt;
    for (;;) {
        if (p[1] == '/') {
            if (depth == 0) return nullptr;
            const char* gt = std::strchr(p, '>');
            if (!gt) return nullptr;
            p = gt + 1;
            if (--depth == 0) return p;
        } else {
            const char* after = skipMarkup(p);
            if (!after) return nullptr;
            if (after != p) {
                p = after;
            } else {
                const char* gt = std::strchr(p, '>');
                if (!gt) return nullptr;
                p = gt + 1;
                if (gt[-1] != '/') {
                    if (++depth > XML_MAX_DEPTH) return nullptr;
                    // Content follows: walk on to the next tag.
                } else if (depth == 0) {
                    return p;
                }
            }
            // Depth 0 here means the walk began on a comment or similar markup, which counts as a
            // whole element.
            if (depth == 0) return p;
        }
        p = std::strchr(p, '<');
        if (!p) return nullptr;
    }
}

void clearOut(char* out, int size)
{
    if (out && size > 0) out[0] = 0;
}

int copyOut(const char* from, size_t len, char* out, int size)
{
    if (!out || size <= 0 || len >= static_cast<size_t>(size)) return 0;
    std::memcpy(out, from, len);
    out[len] = 0;
    return static_cast<int>(len);
}

}  // namespace

const char* XML_SkipElement(const char* pos)
{
    if (!pos || pos[0] != '<' || pos[1] == '/') return nullptr;
    return skipFrom(pos);
}

const char* XML_GetElementDataStart(const char* pos, const char* path)
{
    if (!pos || !path) return nullptr;
    std::string_view rest(path);
    for (;;) {
        const size_t dot = rest.find('.');
        const std::string_view component = rest.substr(0, dot);
        // Siblings from pos on, until one matches or the parent ends.
        for (;;) {
            const char* lt = std::strchr(pos, '<');
            const char* gt = std::strchr(pos, '>');
            // An end tag here closes the parent, so no sibling is left. A '>' before the next '<'
            // also ends the search, so pos must not point inside a tag.
            if (!lt || !gt || gt < lt || lt[1] == '/') return nullptr;
            if (const char* after = skipMarkup(lt); after != lt) {
                if (!after) return nullptr;
                pos = after;
                continue;
            }
            const char* tagEnd = std::strchr(lt, '>');
            const bool empty = tagEnd[-1] == '/';
            // The first match is final: when it lacks the next component, later siblings of the
            // same name are not tried.
            if (localName(lt) == component) {
                if (empty) return nullptr;
                pos = tagEnd + 1;
                break;
            }
            // Stepping over the whole element keeps a nested element of the wanted name from
            // matching at this level.
            pos = empty ? tagEnd + 1 : skipFrom(lt);
            if (!pos) return nullptr;
        }
        if (dot == std::string_view::npos) return pos;
        rest.remove_prefix(dot + 1);
    }
}

int XML_GetElementName(const char* pos, char* out, int size)
{
    clearOut(out, size);
    if (!pos) return 0;
    const char* lt = std::strchr(pos, '<');
    if (!lt) return 0;
    const char* end = lt + 1;
    while (!isNameEnd(*end)) ++end;
    if (*end == 0) return 0;
    const std::string_view name = localName(lt);
    copyOut(name.data(), name.size(), out, size);
    // The length comes back even when the name was not copied, so a result of size or more means
    // it did not fit.
    return static_cast<int>(name.size());
}

int XML_GetElementAttribute(const char* pos, const char* name, char* out, int size)
{
    clearOut(out, size);
    if (!pos || !name || !*name) return 0;
    const char* lt = std::strchr(pos, '<');
    if (!lt) return 0;
    const char* tagEnd = std::strchr(lt, '>');
    if (!tagEnd) return 0;
    const size_t nameLen = std::strlen(name);
    // Each attribute starts after a blank; the value never runs past the tag's '>'.
    for (const char* p = lt + 1; p < tagEnd; ++p) {
        if (!isBlank(p[-1]) || isBlank(*p)) continue;
        // The length test comes first and keeps p[nameLen] in front of the tag's '>'.
        if (static_cast<size_t>(tagEnd - p) <= nameLen || strncasecmp(p, name, nameLen) != 0 ||
            p[nameLen] != '=')
            continue;
        const char* value = p + nameLen + 1;
        const char* end;
        if (*value == '"') {
            ++value;
            end = static_cast<const char*>(std::memchr(value, '"', static_cast<size_t>(tagEnd - value)));
            if (!end) continue;
        } else {
            end = value;
            while (end < tagEnd && !isBlank(*end)) ++end;
            // In "<a b=c/>" the slash belongs to the tag, so the value is "c".
            if (end == tagEnd && end[-1] == '/' && end > value) --end;
        }
        return copyOut(value, static_cast<size_t>(end - value), out, size);
    }
    return 0;
}

int XML_GetElementData(const char* pos, const char* path, char* out, int size)
{
    clearOut(out, size);
    const char* start = XML_GetElementDataStart(pos, path);
    // An empty "<a></a>" gives 0, while "<a/>" and a missing element give -1.
    if (!start) return -1;
    const char* lt = std::strchr(start, '<');
    if (!lt) return -1;
    const size_t len = static_cast<size_t>(lt - start);
    copyOut(start, len, out, size);
    return static_cast<int>(len);
}
