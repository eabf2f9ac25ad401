/*
 * Translates option words into settings. ParseOptions walks the list once, picks a case by the
 * character after '-', and lets that case consume its own values by moving the shared index. Texts
 * are cut to their field's width and numbers clamped to 32 bits, with no further range checks
 * here. Since settings are written as they are met, a later option usually overrides an earlier
 * one, though some cases append or look at what is already set. CommandLineEcho gives the same
 * words as one printable line with the console password masked.
 */
#include "core/OptionParser.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"

namespace {

// Decimal number with the leading-number rule: text after the digits is
// ignored, no digits gives 0; clamped to 32 bits.
int32_t toNumber(const std::string& text)
{
    // Where long long has 64 bits, strtoll itself saturates at its limits, so huge inputs still
    // reach the right clamp.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool isOption(const std::string& word)
{
    return !word.empty() && word[0] == '-';
}

// Scales an -H value: small numbers are hours, then minutes, then seconds.
int64_t clamp32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

// The tests build on each other: a scaled value is normally too large for the next one. 2 becomes
// 7200000 (hours), 30 becomes 1800000 (minutes), 90 becomes 90000 (seconds), and 5000 is taken as
// milliseconds already. 0 stays 0, and negative values end at INT32_MIN.
int32_t scaleTimeout(int64_t v)
{
    if (v <= 13) v = clamp32(v * 3600000);
    if (v <= 60) v = clamp32(v * 60000);
    if (v <= 3599) v = clamp32(v * 1000);
    return static_cast<int32_t>(v);
}

int hexDigit(char c)
{
    const int d = c - '0';
    // Letters of either case work because the low three bits of the difference count from 1: 'A'
    // gives 17 and 'a' gives 49, both 1 after masking, so 10; 'F' gives 22, then 6, so 15.
    return d <= 16 ? d : (d & 7) + 9;
}

// Replaces each "%XX" in the stored key by the byte it names.
void decodeKlvKey(char* key, size_t size)
{
    size_t len = strnlen(key, size);
    for (size_t pos = 0; pos < len; ++pos) {
        if (key[pos] != '%') continue;
        // An escape cut short by the end, or followed by a non-ASCII byte, ends decoding and
        // leaves the rest as it is.
        if (pos + 2 >= len || static_cast<unsigned char>(key[pos + 1]) >= 128 ||
            static_cast<unsigned char>(key[pos + 2]) >= 128)
            return;
        const char hi = key[pos + 1];
        const char lo = key[pos + 2];
        const int value = hexDigit(hi) * 16 + hexDigit(lo);
        key[pos] = static_cast<char>(value);
        // Closes the gap and takes the terminator along. For "%41B" the first byte becomes 'A',
        // two bytes ("B" and NUL) move down and len drops from 4 to 2. The loop then steps past
        // the new byte, so a decoded '%' does not start another escape.
        std::memmove(key + pos + 1, key + pos + 3, len - (pos + 3) + 1);
        len -= 2;
        logger.lprintf(LogUnit::LOG_INFO, "KLV Replacing %%%c%c with char %d\r\n", hi, lo,
                       static_cast<unsigned char>(value));
    }
}

}  // namespace

void ParseOptions(OptionContext& ctx, const std::vector<std::string>& words)
{
    CONFIG& cfg = ctx.cfg;
    const size_t n = words.size();
    // The first word is not looked at as an option.
    size_t i = 1;
    // Takes the next word as a value; false when there is none.
    auto next = [&](std::string& value) {
        // Fails only on the last word, so the cases that return on failure skip no later options.
        // A value may begin with '-', which allows negative numbers; optional and repeated values
        // go through listFollows instead.
        if (i + 1 >= n) return false;
        value = words[++i];
        return true;
    };
    // True when a following word exists that does not begin with '-'.
    auto listFollows = [&] { return i + 1 < n && !isOption(words[i + 1]); };

    for (; i < n; ++i) {
        const std::string& word = words[i];
        // Skips stray words and a lone "-", including words left behind an unknown option.
        if (!isOption(word) || word.size() < 2) continue;
        std::string value;
        const char letter = word[1];
        switch (letter) {
        case '2':
            // A 'd' as in "-2d" selects plain http for the gateway.
            if (word.size() > 2 && word[2] == 'd') copyField(cfg.rtcGateScheme, "http");
            if (!next(value)) return;
            if (size_t colon = value.find(':'); colon != std::string::npos) {
                copyField(cfg.rtcGateHost, std::string_view(value).substr(0, colon));
                copyField(cfg.rtcGatePort, std::string_view(value).substr(colon + 1));
            } else {
                // Without a colon the word is the port, whereas -m takes such a word as the
                // address.
                copyField(cfg.rtcGatePort, value);
            }
            break;
        case 'a':
            if (!next(value)) return;
            copyField(cfg.ourAddress, value);
            copyField(cfg.udpBindAddress, value);
            // Only fills a gap: an address from an earlier -m stays, and a later -m still replaces
            // this one.
            if (!cfg.mpLocalAddress[0]) copyField(cfg.mpLocalAddress, value);
            break;
        case 'b':
            if (!next(value)) return;
            cfg.basePayloadType = toNumber(value);
            break;
        case 'c':
            if (!next(value)) return;
            // Repeated options add up: "-c a=1 -c b=2" on an empty field gives "; a=1; b=2".
            appendField(cfg.staticCookies, "; ");
            appendField(cfg.staticCookies, value);
            break;
        case 'C':
            if (!next(value)) return;
            cfg.maxHttpSessions = toNumber(value);
            break;
        case 'd':
            cfg.allowDots = true;
            break;
        case 'D': {
            if (!next(value)) return;
            // Given in days, fractions allowed: 0.5 becomes 43200 seconds. The limits are checked
            // as double because converting an out-of-range value to an integer is undefined.
            const double seconds = std::strtod(value.c_str(), nullptr) * 86400.0;
            // strtod reads "nan" too; it is no number of days.
            cfg.hstsSeconds = std::isnan(seconds)    ? 0
                              : seconds >= INT32_MAX ? INT32_MAX
                              : seconds <= INT32_MIN ? INT32_MIN
                                                     : static_cast<int32_t>(seconds);
            break;
        }
        case 'e': {
            if (!next(value)) return;
            cfg.rtspExpirySeconds = toNumber(value);
            // "60,20" gives 60 for RTSP sessions and 20 for sockets; a single number sets both.
            const size_t comma = value.find(',');
            cfg.socketExpirySeconds =
                comma != std::string::npos ? toNumber(value.substr(comma + 1)) : cfg.rtspExpirySeconds;
            break;
        }
        case 'E':
            if (!next(value)) return;
            cfg.offlineExpirySeconds = toNumber(value);
            break;
        case 'f':
            if (!next(value)) return;
            cfg.fragSize = toNumber(value);
            break;
        case 'g':
            if (!next(value)) return;
            copyField(cfg.gatewayAddress, value);
            break;
        case 'G':
            if (!next(value)) return;
            cfg.gpsMode = toNumber(value) != 0;
            break;
        case 'h':
            if (!next(value)) return;
            copyField(cfg.defaultHtmlFile, value);
            break;
        case 'H':
            if (!next(value)) {
                cfg.hlsTimeoutMs = scaleTimeout(cfg.hlsTimeoutMs);
                return;
            }
            cfg.hlsTimeoutMs = scaleTimeout(toNumber(value));
            break;
        case 'i':
            cfg.forceInterleaved = true;
            break;
        case 'I':
            if (!next(value)) return;
            cfg.introDurationMs = toNumber(value);
            break;
        case 'J':
            while (listFollows()) ++i;
            break;
        case 'K':
            if (!next(value)) return;
            copyField(cfg.klvKey, value);
            // The text is cut to the field before decoding, so each "%XX" counts as three
            // characters towards the 49 that fit.
            decodeKlvKey(cfg.klvKey, sizeof(cfg.klvKey));
            break;
        case 'L':
            if (!next(value)) return;
            // Logged before the change, so the old mask decides whether this line appears.
            logger.lprintf(LogUnit::LOG_INFO, "Changing logging class to %s\r\n", value.c_str());
            logger.classMask = toNumber(value);
            break;
        case 'm':
            if (!next(value)) return;
            if (size_t colon = value.find(':'); colon != std::string::npos) {
                copyField(cfg.mpLocalAddress, std::string_view(value).substr(0, colon));
                copyField(cfg.mpListenPort, std::string_view(value).substr(colon + 1));
            } else {
                copyField(cfg.mpLocalAddress, value);
            }
            break;
        case 'M':
            cfg.macFixed = true;
            // The address is optional; without one the current value is kept and merely marked as
            // fixed.
            if (listFollows()) copyField(cfg.macAddress, words[++i]);
            logger.lprintf(LogUnit::LOG_INFO, "Fixing MAC Address to %s\r\n", cfg.macAddress);
            break;
        case 'N':
            cfg.noDelay = false;
            break;
        case 'P':
            cfg.prefixSpsPps = false;
            break;
        case 'q':
            cfg.quicksand = false;
            break;
        case 'R':
            if (!next(value)) return;
            cfg.refererMode = toNumber(value);
            break;
        case 's':
            if (!next(value)) return;
            copyField(cfg.serverSuffix, value);
            break;
        case 'S':
            if (!next(value)) return;
            cfg.maxOnvifServerConnections = toNumber(value);
            break;
        case 't':
            if (!next(value)) return;
            copyField(cfg.rtspPort, value);
            break;
        case 'T':
            if (!next(value)) return;
            copyField(cfg.telnetPassword, value);
            break;
        case 'u':
            if (!next(value)) return;
            copyField(cfg.udpPort, value);
            break;
        case 'v':
            if (!next(value)) return;
            copyField(cfg.defaultServer, value);
            break;
        case 'w':
            if (next(value)) copyField(cfg.webPort, value);
            // Slot 0 gets its port even when no value follows, then from the default.
            copyField(cfg.webPorts[0], cfg.webPort);
            // Pairs of a server word and an optional port word.
            while (listFollows()) {
                const std::string& server = words[++i];
                if (cfg.webPortCount >= MAX_PORT_SLOTS) continue;
                copyField(cfg.slotServerHosts[cfg.webPortCount], server);
                // Counted before the port is read, so a port belongs to the next slot. "-w 80 camA
                // 81 camB" gives slot 0 port 80 and camA, slot 1 port 81 and camB, and a count of
                // 2.
                ++cfg.webPortCount;
                if (listFollows()) {
                    const std::string& port = words[++i];
                    if (cfg.webPortCount < MAX_PORT_SLOTS) copyField(cfg.webPorts[cfg.webPortCount], port);
                }
            }
            break;
        case 'W': {
            ctx.startMP = true;
            if (!next(value)) return;
            const char* target = nullptr;
            std::string targetWord;
            if (listFollows()) {
                targetWord = words[++i];
                target = targetWord.c_str();
            }
            // Called during parsing, so the callback sees only the options that came before -W.
            if (ctx.portRange) ctx.portRange(value.c_str(), target);
            break;
        }
        case 'x':
        case 'X':
            cfg.useTls = true;
            if (letter == 'X') {
                cfg.forceTls = true;
                // One year of 365 days, unless -D has already set another value; a later -D still
                // replaces it.
                if (cfg.hstsSeconds == 0) cfg.hstsSeconds = 31536000;
            }
            while (listFollows()) {
                const std::string& port = words[++i];
                // Ports add to those of earlier -x or -X options; words beyond the last slot are
                // consumed but not stored.
                if (cfg.tlsPortCount < MAX_PORT_SLOTS) copyField(cfg.tlsPorts[cfg.tlsPortCount++], port);
            }
            break;
        case 'z':
            cfg.packSpaces = false;
            break;
        default:
            break;
        }
    }
}

std::string CommandLineEcho(const std::vector<std::string>& words)
{
    constexpr size_t kMaxEcho = 1000;
    std::string echo;
    for (size_t i = 0; i < words.size(); ++i) {
        // Looks for any word starting with "-T", just as ParseOptions goes by the second character
        // only.
        const bool secret =
            i > 0 && words[i - 1].size() >= 2 && words[i - 1][0] == '-' && words[i - 1][1] == 'T';
        const std::string& shown = secret ? std::string("****") : words[i];
        // Stops before the first word that would not fit with its space, so no word is shown in
        // part.
        if (echo.size() + shown.size() + 1 > kMaxEcho) break;
        echo += shown;
        echo += ' ';
    }
    return echo;
}
