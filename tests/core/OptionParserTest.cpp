/*
 * Tests how command line words become a CONFIG, and how the command line is echoed without its
 * password. The parse helper puts a program path in front of the options, runs ParseOptions, and
 * then by default splits the default server and completes the slots, so table rows see the
 * settings as they stand after start-up. Most cases are rows of one table, each with its own check
 * on the finished CONFIG. Options that act outside CONFIG, such as the port range hook and the
 * logger's class mask, have tests of their own.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "core/OptionParser.h"

namespace {

using Words = std::vector<std::string>;

// Parses the options after a program path and completes the slots, as
// start-up does.
std::unique_ptr<CONFIG> parse(const Words& options, bool complete = true, OptionContext* out = nullptr)
{
    auto cfg = std::make_unique<CONFIG>();
    // A recognisable name, so a slot that falls back to the default server can be told from one
    // with its own.
    copyField(cfg->defaultServer, "thishost");
    OptionContext ctx(*cfg);
    Words words{"/opt/qp/QProxy"};
    words.insert(words.end(), options.begin(), options.end());
    // ctx belongs to the CONFIG made in this call, so the caller's context only lends its hook and
    // gets startMP back.
    if (out) ctx.portRange = out->portRange;
    ParseOptions(ctx, words);
    if (out) out->startMP = ctx.startMP;
    if (complete) {
        // Runs before CompleteSlots, so that a default such as "media1:4555" is already split into
        // host and port when slots without a server take it over.
        SplitDefaultServer(*cfg);
        CompleteSlots(*cfg);
    }
    return cfg;
}

struct Case {
    const char* name;
    Words options;
    std::function<void(const CONFIG&)> check;
};

// Holds no zero byte, so building the string from a C literal keeps all 16 bytes. The -K row
// writes two of them as plain '+' and '4', which shows that '+' is not decoded to a space.
const std::string kDefaultKlv("\x06\x0E\x2B\x34\x02\x03\x01\x01\x0E\xFF"
                              "quor01");

}  // namespace

TEST(OptionParser, Table)
{
    // The -H rows show the unit being picked by size: 6 and 13 are hours (13 × 3600000 = 46800000
    // ms), 30 is minutes (1800000 ms), 120 is seconds and 5000 is already milliseconds. A product
    // too low for the field stops at INT32_MIN instead of overflowing. In the -c rows each cookie
    // gets "; " in front, and the long one is cut so that the two add up to 255 characters.
    const Case cases[] = {
        {"defaults",
         {},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.rtspPort, "554");
             EXPECT_STREQ(c.udpPort, "5544");
             EXPECT_EQ(c.webPortCount, 1);
             EXPECT_STREQ(c.webPorts[0], "80");
             EXPECT_STREQ(c.slotServerHosts[0], "thishost");
             EXPECT_STREQ(c.slotServerPorts[0], "4444");
             // The TLS port is filled in even though TLS is off, so useTls is what tells them
             // apart.
             EXPECT_STREQ(c.tlsPorts[0], "443");
             EXPECT_EQ(c.tlsPortCount, 1);
             EXPECT_FALSE(c.useTls);
         }},
        {"-e n",
         {"-e", "45"},
         [](const CONFIG& c) {
             // A single number sets both times; a second one after a comma sets the socket time
             // alone.
             EXPECT_EQ(c.rtspExpirySeconds, 45);
             EXPECT_EQ(c.socketExpirySeconds, 45);
         }},
        {"-e n,m",
         {"-e", "45,90"},
         [](const CONFIG& c) {
             EXPECT_EQ(c.rtspExpirySeconds, 45);
             // 135 is 90 × 3 / 2, so the field holds the 90 from the option.
             EXPECT_EQ(c.socketExpirySeconds * 3 / 2, 135);
         }},
        {"-H hours", {"-H", "6"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 21600000); }},
        {"-H minutes", {"-H", "30"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 1800000); }},
        {"-H seconds", {"-H", "120"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 120000); }},
        {"-H ms", {"-H", "5000"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 5000); }},
        {"-H 0", {"-H", "0"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 0); }},
        {"-H 13 is hours", {"-H", "13"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 46800000); }},
        {"-H no value keeps default", {"-H"}, [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, 21600000); }},
        {"-H huge negative stays defined",
         {"-H", "-2000000000"},
         [](const CONFIG& c) { EXPECT_EQ(c.hlsTimeoutMs, INT32_MIN); }},
        {"-X alone",
         {"-X"},
         [](const CONFIG& c) {
             EXPECT_TRUE(c.useTls);
             EXPECT_TRUE(c.forceTls);
             // 365 days × 86400 seconds. The -D rows give days too, so 2 becomes 172800 and 0.5
             // becomes 43200, and the order of -D and -X makes no difference.
             EXPECT_EQ(c.hstsSeconds, 31536000);
         }},
        {"-D before -X", {"-D", "2", "-X"}, [](const CONFIG& c) { EXPECT_EQ(c.hstsSeconds, 172800); }},
        {"-X before -D", {"-X", "-D", "2"}, [](const CONFIG& c) { EXPECT_EQ(c.hstsSeconds, 172800); }},
        {"-D fraction", {"-D", "0.5"}, [](const CONFIG& c) { EXPECT_EQ(c.hstsSeconds, 43200); }},
        {"-D not a number", {"-D", "nan"}, [](const CONFIG& c) { EXPECT_EQ(c.hstsSeconds, 0); }},
        {"-x list",
         {"-x", "8443", "9443", "-i"},
         [](const CONFIG& c) {
             EXPECT_TRUE(c.useTls);
             EXPECT_FALSE(c.forceTls);
             EXPECT_EQ(c.hstsSeconds, 0);
             // The list runs up to the next word with a dash, and "-i" is then parsed as an option
             // of its own. Unlike -X, -x does not force TLS or set an HSTS time.
             EXPECT_EQ(c.tlsPortCount, 2);
             EXPECT_STREQ(c.tlsPorts[0], "8443");
             EXPECT_STREQ(c.tlsPorts[1], "9443");
             EXPECT_TRUE(c.forceInterleaved);
         }},
        {"-x port cut to 5",
         {"-x", "1234567"},
         [](const CONFIG& c) { EXPECT_STREQ(c.tlsPorts[0], "12345"); }},
        {"-w 8080 gets 8443",
         {"-w", "8080"},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.webPort, "8080");
             EXPECT_STREQ(c.webPorts[0], "8080");
             // The TLS port follows from the web port when none is given: 80 leads to 443 and 8080
             // to 8443.
             EXPECT_STREQ(c.tlsPorts[0], "8443");
         }},
        {"-w 81 gets no TLS port",
         {"-w", "81"},
         [](const CONFIG& c) {
             // Port 81 has no matching TLS port, so the entry stays empty, yet the count still
             // covers the slot.
             EXPECT_STREQ(c.tlsPorts[0], "");
             EXPECT_EQ(c.tlsPortCount, 1);
         }},
        {"-w with server and trailing port",
         {"-w", "80", "srvA:5000", "8080"},
         [](const CONFIG& c) {
             // A port counts as a slot once a server follows it. The trailing 8080 is stored at
             // index 1 but not counted, so that slot also gets no default server.
             EXPECT_EQ(c.webPortCount, 1);
             EXPECT_STREQ(c.webPorts[0], "80");
             EXPECT_STREQ(c.slotServerHosts[0], "srvA");
             EXPECT_STREQ(c.slotServerPorts[0], "5000");
             EXPECT_STREQ(c.webPorts[1], "8080");
             EXPECT_STREQ(c.slotServerHosts[1], "");
         }},
        {"-w pairs",
         {"-w", "80", "s1", "8080", "s2", "-d"},
         [](const CONFIG& c) {
             EXPECT_EQ(c.webPortCount, 2);
             EXPECT_STREQ(c.webPorts[0], "80");
             EXPECT_STREQ(c.slotServerHosts[0], "s1");
             EXPECT_STREQ(c.webPorts[1], "8080");
             EXPECT_STREQ(c.slotServerHosts[1], "s2");
             // s2 was given without a port and gets the default 4444.
             EXPECT_STREQ(c.slotServerPorts[1], "4444");
             EXPECT_STREQ(c.tlsPorts[0], "443");
             EXPECT_STREQ(c.tlsPorts[1], "8443");
             EXPECT_TRUE(c.allowDots);
         }},
        {"-w last word",
         {"-t", "9554", "-w"},
         [](const CONFIG& c) {
             // With no word after it, -w leaves the default port in place and doesn't disturb the
             // options before it.
             EXPECT_STREQ(c.webPorts[0], "80");
             EXPECT_STREQ(c.rtspPort, "9554");
         }},
        {"-v host:port for slots without server",
         {"-v", "media1:4555", "-w", "80", "own:1", "81"},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.defaultServer, "media1");
             EXPECT_STREQ(c.defaultServerPort, "4555");
             // Slot 0 names its own server, so the default from -v must not replace it.
             EXPECT_STREQ(c.slotServerHosts[0], "own");
             EXPECT_STREQ(c.slotServerPorts[0], "1");
         }},
        {"-v only",
         {"-v", "media1:4555"},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.slotServerHosts[0], "media1");
             EXPECT_STREQ(c.slotServerPorts[0], "4555");
         }},
        {"-K escapes give the default key",
         {"-K", "%06%0E+4%02%03%01%01%0e%ffquor01"},
         [](const CONFIG& c) { EXPECT_EQ(std::string(c.klvKey), kDefaultKlv); }},
        {"-K percent without two characters ends decoding",
         {"-K", "%41B%4"},
         [](const CONFIG& c) { EXPECT_STREQ(c.klvKey, "AB%4"); }},
        {"-K long value cut to 49",
         {"-K", std::string(80, 'k')},
         [](const CONFIG& c) { EXPECT_EQ(std::string(c.klvKey), std::string(49, 'k')); }},
        {"-M alone",
         {"-M"},
         [](const CONFIG& c) {
             EXPECT_TRUE(c.macFixed);
             // -M works without a value: it then fixes the address to this built-in one.
             EXPECT_STREQ(c.macAddress, "00:00:00:06:1B:B5");
         }},
        {"-M value",
         {"-M", "11:22:33:44:55:66"},
         [](const CONFIG& c) {
             EXPECT_TRUE(c.macFixed);
             EXPECT_STREQ(c.macAddress, "11:22:33:44:55:66");
         }},
        {"-M followed by option",
         {"-M", "-i"},
         [](const CONFIG& c) {
             EXPECT_TRUE(c.macFixed);
             EXPECT_STREQ(c.macAddress, "00:00:00:06:1B:B5");
             // A word that starts with a dash is not taken as the address, so -i still has its
             // effect. Options such as -t behave differently, see the -t -u row below.
             EXPECT_TRUE(c.forceInterleaved);
         }},
        {"-2 host:port",
         {"-2", "gate:9000"},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.rtcGateHost, "gate");
             EXPECT_STREQ(c.rtcGatePort, "9000");
             EXPECT_STREQ(c.rtcGateScheme, "https");
         }},
        {"-2d port",
         {"-2d", "9000"},
         [](const CONFIG& c) {
             // The letter d after -2 switches the scheme to http, and a value without a colon is
             // read as the port, leaving the host empty.
             EXPECT_STREQ(c.rtcGateHost, "");
             EXPECT_STREQ(c.rtcGatePort, "9000");
             EXPECT_STREQ(c.rtcGateScheme, "http");
         }},
        {"-a sets addresses",
         {"-a", "10.0.0.5"},
         [](const CONFIG& c) {
             // One value fills three fields, but the next row shows that an address set earlier by
             // -m is kept.
             EXPECT_STREQ(c.ourAddress, "10.0.0.5");
             EXPECT_STREQ(c.udpBindAddress, "10.0.0.5");
             EXPECT_STREQ(c.mpLocalAddress, "10.0.0.5");
         }},
        {"-m before -a keeps its address",
         {"-m", "1.2.3.4:7000", "-a", "10.0.0.5"},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.mpLocalAddress, "1.2.3.4");
             EXPECT_STREQ(c.mpListenPort, "7000");
             EXPECT_STREQ(c.ourAddress, "10.0.0.5");
         }},
        {"-c repeated",
         {"-c", "a=b", "-c", "c=d"},
         [](const CONFIG& c) { EXPECT_STREQ(c.staticCookies, "; a=b; c=d"); }},
        {"-c cut to field",
         {"-c", std::string(400, 'z')},
         [](const CONFIG& c) { EXPECT_EQ(std::string(c.staticCookies), "; " + std::string(253, 'z')); }},
        {"flags",
         {"-N", "-P", "-q", "-z", "-i", "-d", "-G", "0"},
         [](const CONFIG& c) {
             // The first four letters turn off settings that are on by default, while -i and -d
             // turn theirs on and -G reads a number.
             EXPECT_FALSE(c.noDelay);
             EXPECT_FALSE(c.prefixSpsPps);
             EXPECT_FALSE(c.quicksand);
             EXPECT_FALSE(c.packSpaces);
             EXPECT_TRUE(c.forceInterleaved);
             EXPECT_TRUE(c.allowDots);
             EXPECT_FALSE(c.gpsMode);
         }},
        {"numbers with leading-number rule",
         {"-b", "96x", "-f", "abc", "-S", "3", "-C", "0", "-R", "2", "-E", "15", "-I", "6000"},
         [](const CONFIG& c) {
             // Digits are read up to the first other character, so "96x" gives 96 and "abc" gives
             // 0.
             EXPECT_EQ(c.basePayloadType, 96);
             EXPECT_EQ(c.fragSize, 0);
             EXPECT_EQ(c.maxOnvifServerConnections, 3);
             EXPECT_EQ(c.maxHttpSessions, 0);
             EXPECT_EQ(c.refererMode, 2);
             EXPECT_EQ(c.offlineExpirySeconds, 15);
             EXPECT_EQ(c.introDurationMs, 6000);
         }},
        {"text options",
         {"-t", "8554", "-u", "6000", "-s", ".example.net", "-g", "10.0.0.1", "-h", "index.html", "-T", "pw"},
         [](const CONFIG& c) {
             EXPECT_STREQ(c.rtspPort, "8554");
             EXPECT_STREQ(c.udpPort, "6000");
             EXPECT_STREQ(c.serverSuffix, ".example.net");
             EXPECT_STREQ(c.gatewayAddress, "10.0.0.1");
             EXPECT_STREQ(c.defaultHtmlFile, "index.html");
             EXPECT_STREQ(c.telnetPassword, "pw");
         }},
        {"-T cut to 39",
         {"-T", std::string(60, 'p')},
         [](const CONFIG& c) { EXPECT_EQ(std::string(c.telnetPassword), std::string(39, 'p')); }},
        {"value taken whatever it looks like",
         {"-t", "-u", "7000"},
         [](const CONFIG& c) {
             // -t takes the next word even if it looks like an option. "7000" is then a stray
             // word, so the UDP port keeps its default.
             EXPECT_STREQ(c.rtspPort, "-u");
             EXPECT_STREQ(c.udpPort, "5544");
         }},
        {"missing value ends parsing",
         {"-d", "-t"},
         [](const CONFIG& c) {
             // -t has no word after it, so its default stays, while the -d before it is kept.
             EXPECT_TRUE(c.allowDots);
             EXPECT_STREQ(c.rtspPort, "554");
         }},
        {"stray words and unknown letters skipped",
         {"junk", "-Y", "-", "-tfoo", "9000"},
         [](const CONFIG& c) { EXPECT_STREQ(c.rtspPort, "9000"); }},
        {"-J swallows its list",
         {"-J", "a", "b", "-i"},
         [](const CONFIG& c) {
             // The words "a" and "b" are used up by -J, and parsing goes on at the next option.
             EXPECT_TRUE(c.forceInterleaved);
             EXPECT_EQ(c.webPortCount, 1);
         }},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the checks are lambdas that don't know which row
        // they belong to.
        SCOPED_TRACE(c.name);
        c.check(*parse(c.options));
    }
}

TEST(OptionParser, WebSlotsAreBounded)
{
    Words words{"-w", "80"};
    // Makes 1100 server and port pairs, more than there are slots. Each server belongs to the port
    // before it, so srv0 goes with 80 and srv999 lands in slot 999; the surplus must be dropped
    // without writing past the arrays.
    for (int i = 0; i < 1100; ++i) {
        words.push_back("srv" + std::to_string(i));
        words.push_back(std::to_string(10000 + i));
    }
    auto cfg = parse(words);
    EXPECT_EQ(cfg->webPortCount, MAX_PORT_SLOTS);
    EXPECT_STREQ(cfg->slotServerHosts[999], "srv999");
}

TEST(OptionParser, PortRangeCallsTheHook)
{
    struct Seen {
        std::string range, target;
        bool hadTarget = false;
        int calls = 0;
    };
    // startMP is set by -W alone, but the hook is called only when a range follows. An option
    // after the range is not a target, so the hook gets a null pointer there.
    const struct {
        Words options;
        bool startMP;
        int calls;
        const char* range;
        const char* target;
    } cases[] = {
        {{"-W", "9000-9002", "239.1.1.1:4444"}, true, 1, "9000-9002", "239.1.1.1:4444"},
        {{"-W", "9000-9002", "-d"}, true, 1, "9000-9002", nullptr},
        {{"-W"}, true, 0, nullptr, nullptr},
        {{"-d"}, false, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Seen seen;
        // A context needs a CONFIG to refer to; this one is not looked at, because parse fills its
        // own.
        CONFIG dummy;
        OptionContext hooks(dummy);
        hooks.portRange = [&seen](const char* range, const char* target) {
            ++seen.calls;
            // Copied into strings, so the checks after parse don't depend on how long the hook's
            // pointers stay valid.
            seen.range = range;
            seen.hadTarget = target != nullptr;
            if (target) seen.target = target;
        };
        parse(c.options, false, &hooks);
        EXPECT_EQ(hooks.startMP, c.startMP);
        EXPECT_EQ(seen.calls, c.calls);
        if (c.range) {
            EXPECT_EQ(seen.range, c.range);
        }
        EXPECT_EQ(seen.hadTarget, c.target != nullptr);
        if (c.target) {
            EXPECT_EQ(seen.target, c.target);
        }
    }
}

TEST(OptionParser, LogClassOption)
{
    // -L changes the global logger and not the CONFIG, so the mask has to be put back for the
    // tests that follow.
    const int saved = logger.classMask;
    parse({"-L", "7"}, false);
    EXPECT_EQ(logger.classMask, 7);
    logger.classMask = saved;
}

TEST(OptionParser, CommandLineEchoMasksThePassword)
{
    // Each word is followed by a space, the last one too. The password becomes four stars whatever
    // its length, so the echo doesn't give that away either.
    EXPECT_EQ(CommandLineEcho({"/opt/QProxy", "-t", "8554", "-T", "s3cret", "-d"}),
              "/opt/QProxy -t 8554 -T **** -d ");
    // Only the letter right after the dash counts, so "-Tx" is masked like -T, just as "-tfoo"
    // sets the RTSP port in the table above.
    EXPECT_EQ(CommandLineEcho({"/opt/QProxy", "-Tx", "s3cret"}), "/opt/QProxy -Tx **** ");
    // 400 words of four letters and a space would take 2000 characters; the echo is cut at exactly
    // 1000.
    const std::string echo = CommandLineEcho(Words(400, "abcd"));
    EXPECT_LE(echo.size(), 1000u);
    EXPECT_EQ(echo.size(), 1000u);
}
