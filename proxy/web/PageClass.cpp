/*
 * Maps the ending of a page name to a constant row of answer properties. ClassifyPage walks TABLE
 * from the top and falls back to DEFAULT, using EndsWithNoCase for the comparison. The returned
 * reference points to static storage, so it stays valid while the program runs.
 */
#include "web/PageClass.h"

#include <strings.h>

namespace {

constexpr int NO_STORE = 0;
constexpr int NO_CACHE_LINE = -1;
// max-age counts seconds, so this is a little under 28 hours.
constexpr int LONG = 100000;
using D = Delivery;
using E = TemplateEscape;

// Order matters where one suffix ends another: "css.gz" must stand before ".gz" and "mjpg" before
// "jpg", or the shorter one would win. Short entries also cover longer extensions, as "3u8" does
// for ".m3u8" and "ebm" for ".webm". Rows with Template delivery name an escape mode, while Whole
// and Chunked rows carry None.
const PageClass TABLE[] = {
    {"3u8", "Content-Type: application/x-mpegurl\r\n", NO_STORE, D::Whole, true, false, E::None},
    {".ts", "Content-Type: video/mp2t\r\n", NO_STORE, D::Whole, true, false, E::None},
    {"mp4", "Content-Type: video/mp4\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"avi", "Content-Type: video/mp4\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"f4v", "Content-Type: video/mp4\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"ogg", "Content-Type: video/ogg\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"flv", "Content-Type: video/x-flv\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"asf", "Content-Type: video/x-ms-asf\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"ebm", "Content-Type: video/webm\r\n", NO_STORE, D::Chunked, false, false, E::None},
    {"txt", "Content-Type: text/html\r\n", NO_STORE, D::Template, false, false, E::Html},
    {"xml", "Content-Type: application/soap+xml; charset=utf-8\r\n", NO_CACHE_LINE, D::Template, false, true,
     E::Html},
    {"css.gz", "Content-Type: text/css\r\nContent-Encoding: gzip\r\n", LONG, D::Whole, false, false, E::None},
    {".gz", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n", LONG, D::Whole, false, false, E::None},
    {"css", "Content-Type: text/css\r\n", LONG, D::Whole, false, false, E::None},
    {".js", "Content-Type: text/javascript\r\n", LONG, D::Template, false, false, E::Js},
    {"swf", "Content-Type: application/x-shockwave-flash\r\n", LONG, D::Whole, false, false, E::None},
    {"png", "Content-Type: image/png\r\n", LONG, D::Whole, false, false, E::None},
    {"svg", "Content-Type: image/svg+xml\r\n", LONG, D::Template, false, false, E::Html},
    {"gif", "Content-Type: image/gif\r\n", LONG, D::Whole, false, false, E::None},
    {"ico", "Content-Type: image/x-icon\r\n", LONG, D::Whole, false, false, E::None},
    {"mjpg", "Content-Type: multipart/x-mixed-replace; boundary=--ffserver\r\n", NO_STORE, D::Template, false,
     false, E::Html},
    {"jpg", "Content-Type: image/jpeg\r\n", NO_STORE, D::Whole, false, false, E::None},
    {"jpeg", "Content-Type: image/jpeg\r\n", 5, D::Whole, true, false, E::None},
    {"j2k", "Content-Type: image/jpx\r\n", 5, D::Whole, true, false, E::None},
    {"mov", "Content-Type: video/quicktime\r\n", NO_STORE, D::Template, false, false, E::Html},
    {"mpg", "Content-Type: video/mpeg\r\n", NO_STORE, D::Template, false, false, E::Html},
    {"woff", "Content-Type: application/font-woff\r\n", NO_STORE, D::Whole, false, false, E::None},
    {"ttf", "Content-Type: application/font-ttf\r\n", NO_STORE, D::Whole, false, false, E::None},
};

// "index.html" lands here, since no row ends in "html"; so does an empty name.
const PageClass DEFAULT = {"", "Content-Type: text/html\r\n", NO_STORE, D::Template, false, false, E::Html};

}  // namespace

bool EndsWithNoCase(std::string_view text, std::string_view tail)
{
    // The length test must come first, or the subtraction would point before the text. For
    // "Photo.JPG" and "jpg" the last three characters are compared.
    return text.size() >= tail.size() &&
           strncasecmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view head)
{
    // The explicit length is needed because a string_view need not end in a zero byte.
    return text.size() >= head.size() && strncasecmp(text.data(), head.data(), head.size()) == 0;
}

const PageClass& ClassifyPage(std::string_view name)
{
    for (const PageClass& c : TABLE)
        if (EndsWithNoCase(name, c.match)) return c;
    return DEFAULT;
}
