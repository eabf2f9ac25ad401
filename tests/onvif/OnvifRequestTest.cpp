// Reading SOAP requests: command names, UsernameTokens, profile tokens and the replay cache.
#include <gtest/gtest.h>

#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "session/OnvifRequest.h"

namespace {

// Gives a whole HTTP request, not bare XML, so the functions under test must get past the request
// line and headers themselves. With no header text the s:Header element is left out completely.
std::string soap(const std::string& header, const std::string& body)
{
    return "POST /onvif/device_service HTTP/1.1\nContent-Type: application/soap+xml\n\n"
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
           "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
           (header.empty() ? "" : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// `inner` is raw XML, so a case can leave out, repeat or overfill elements of the token.
std::string token(const std::string& inner)
{
    return "<wsse:Security s:mustUnderstand=\"1\"><wsse:UsernameToken>" + inner +
           "</wsse:UsernameToken></wsse:Security>";
}

// Lookup ignores case but returns the canonical spelling: "getprofiles" gives "GetProfiles". The
// match is on the whole name, so "GetProfiles/../x" is unknown.
TEST(OnvifRequest, CommandsAndTheirCanonicalNames)
{
    struct Case {
        const char* name;
        const char* canonical;  // null: unknown
        OnvifGroup group;
    } cases[] = {
        {"GetProfiles", "GetProfiles", OnvifGroup::StreamList},
        {"getprofiles", "GetProfiles", OnvifGroup::StreamList},
        {"GETSYSTEMDATEANDTIME", "GetSystemDateAndTime", OnvifGroup::Time},
        {"GetStatus", "GetStatus", OnvifGroup::Status},
        {"GetStreamUri", "GetStreamUri", OnvifGroup::StreamUri},
        {"GotoPreset", "GotoPreset", OnvifGroup::Ptz},
        {"SetSynchronizationPoint", "SetSynchronizationPoint", OnvifGroup::Sync},
        {"GetSnapshotUri", "GetSnapshotUri", OnvifGroup::Snapshot},
        {"GetEventProperties", nullptr, OnvifGroup::Static},
        {"GetProfiles/../x", nullptr, OnvifGroup::Static},
        {"", nullptr, OnvifGroup::Static},
    };
    for (const auto& c : cases) {
        const OnvifCommand* cmd = ONVIF_FindCommand(c.name);
        // For unknown names the group in the table is a filler and is not compared.
        if (!c.canonical) {
            EXPECT_EQ(cmd, nullptr) << c.name;
            continue;
        }
        // ASSERT, not EXPECT: a null result must end the test before it is dereferenced below.
        ASSERT_NE(cmd, nullptr) << c.name;
        EXPECT_STREQ(cmd->name, c.canonical);
        EXPECT_EQ(cmd->group, c.group) << c.name;
    }
    EXPECT_EQ(ONVIF_FindCommand(std::string(65, 'a')), nullptr);
}

// The name is the local part of the first element inside Body, with its prefix dropped and leading
// white space skipped. Elements in the header, such as a Username, must not be taken for it.
TEST(OnvifRequest, CommandNameIsBodysFirstChild)
{
    struct Case {
        std::string text;
        const char* name;
    } cases[] = {
        {soap("", "<tds:GetDeviceInformation/>"), "GetDeviceInformation"},
        {soap(token("<wsse:Username>a</wsse:Username>"), "\n  <trt:GetProfiles></trt:GetProfiles>"),
         "GetProfiles"},
        {soap("", ""), ""},
        {soap("", "<" + std::string(90, 'x') + "/>"), ""},  // does not fit: no name
        {"no xml at all", ""},
    };
    for (const auto& c : cases) {
        // Starting from "junk" proves that the function writes an empty name when it finds none,
        // instead of leaving the buffer alone. The 90-character element does not fit in 80 bytes
        // and gives an empty name, not a cut one.
        char name[80] = "junk";
        ONVIF_CommandName(c.text.c_str(), name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.text;
    }
}

// Checks which kind of password a token carries and which fields are filled for it. Nonce and
// Created are kept for a digest alone. A Username with a colon is split at the first one, so
// "bob:pw:x" gives user "bob" and password "pw:x".
TEST(OnvifRequest, UsernameTokens)
{
    const std::string digestType = "Type=\"http://docs.oasis-open.org/wss/2004/01/"
                                   "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\"";
    const std::string textType = "Type=\"http://docs.oasis-open.org/wss/2004/01/"
                                 "oasis-200401-wss-username-token-profile-1.0#PasswordText\"";
    // The last cases are about length: a user name of 60 characters is cut to fit its field, while
    // one of 200 makes the whole token count as absent, like an empty name.
    struct Case {
        std::string header;
        OnvifPassword kind;
        const char *user, *password, *nonce, *created;
    } cases[] = {
        {"", OnvifPassword::None, "", "", "", ""},
        {token("<wsse:Username>admin</wsse:Username><wsse:Password " + digestType +
               ">d1g=</wsse:Password><wsse:Nonce>bm9uY2U=</wsse:Nonce><wsu:Created>2026-12-14T10:00:00Z</"
               "wsu:Created>"),
         OnvifPassword::Digest, "admin", "d1g=", "bm9uY2U=", "2026-12-14T10:00:00Z"},
        // A plain password is never forwarded with a digest's nonce and time.
        {token("<wsse:Username>admin</wsse:Username><wsse:Password " + textType +
               ">secret</wsse:Password><wsse:Nonce>bm9uY2U=</wsse:Nonce><wsu:Created>2026-12-14T10:00:00Z</"
               "wsu:Created>"),
         OnvifPassword::Text, "admin", "secret", "", ""},
        {token("<wsse:Username>admin</wsse:Username><wsse:Password>secret</wsse:Password>"),
         OnvifPassword::Text, "admin", "secret", "", ""},
        // "user:password" in Username: the other elements are ignored.
        {token("<wsse:Username>bob:pw:x</wsse:Username><wsse:Password " + digestType +
               ">zzz</wsse:Password><wsse:Nonce>bm9uY2U=</wsse:Nonce>"),
         OnvifPassword::Text, "bob", "pw:x", "", ""},
        {token("<wsse:Username>" + std::string(60, 'u') + "</wsse:Username>"), OnvifPassword::Text,
         "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "", "", ""},
        {token("<wsse:Username>" + std::string(200, 'u') + "</wsse:Username>"), OnvifPassword::None, "", "",
         "", ""},
        {token("<wsse:Username></wsse:Username>"), OnvifPassword::None, "", "", "", ""},
    };
    for (const auto& c : cases) {
        RTSPHeader h;
        // Old values are put in first, so a case that expects empty fields shows that they are
        // cleared, not just left unset. Otherwise one request could carry the user or nonce of
        // another.
        copyField(h.user, "stale");
        copyField(h.authNonce, "stale");
        // The request text is a temporary that is gone after this statement, so the checks below
        // work on what was stored in h.
        EXPECT_EQ(ONVIF_ReadCredentials(soap(c.header, "<tds:GetScopes/>").c_str(), h), c.kind) << c.header;
        EXPECT_STREQ(h.user, c.user) << c.header;
        EXPECT_STREQ(h.password, c.password) << c.header;
        EXPECT_STREQ(h.authNonce, c.nonce) << c.header;
        EXPECT_STREQ(h.authCreated, c.created) << c.header;
    }
}

// A token is either "source" or "server:source". Without a server part the header keeps the server
// it had, here "home". With dots disallowed the server name ends at the first character that is
// not permitted: "evil.example.net" becomes "evil" and "a;b" becomes "a".
TEST(OnvifRequest, ProfileTokensAndTheServerTheyName)
{
    // This setting is global, so it is set here instead of being assumed from an earlier test.
    config.allowDots = false;
    copyField(config.serverSuffix, "");
    struct Case {
        std::string body;
        bool found;
        const char *server, *source;
    } cases[] = {
        {"<trt:GetStreamUri><trt:ProfileToken>srv2:cam7</trt:ProfileToken></trt:GetStreamUri>", true, "srv2",
         "cam7"},
        {"<trt:GetStreamUri><trt:ProfileToken>cam7</trt:ProfileToken></trt:GetStreamUri>", true, "home",
         "cam7"},
        {"<trt:GetStreamUri><trt:ProfileToken>evil.example.net:cam</trt:ProfileToken></trt:GetStreamUri>",
         true, "evil", "cam"},
        {"<trt:GetStreamUri><trt:ProfileToken>a;b:cam</trt:ProfileToken></trt:GetStreamUri>", true, "a",
         "cam"},
        {"<trt:GetStreamUri><trt:ProfileToken>" + std::string(100, 'c') +
             "</trt:ProfileToken></trt:GetStreamUri>",
         false, "home", ""},
        {"<trt:GetStreamUri><trt:ProfileToken>" + std::string(99, 'c') +
             "</trt:ProfileToken></trt:GetStreamUri>",
         true, "home", "ccccccccccccccccccccccccccccccccccccccc"},
        {"<tptz:GetNode><tptz:NodeToken>n1</tptz:NodeToken></tptz:GetNode>", true, "home", "n1"},
        {"<trt:GetVideoSourceConfigurationOptions><trt:ConfigurationToken>v</trt:ConfigurationToken>"
         "</trt:GetVideoSourceConfigurationOptions>",
         true, "home", "v"},
        {"<trt:GetStreamUri/>", false, "home", ""},
    };
    for (const auto& c : cases) {
        const std::string text = soap("", c.body);
        char command[80];
        // The command has to be read first, because it is passed on to ONVIF_ProfileToken. The
        // table has the token in ProfileToken, NodeToken or ConfigurationToken, depending on the
        // command.
        ONVIF_CommandName(text.c_str(), command, sizeof command);
        // 100 bytes hold 99 characters and the terminator. A token of 99 is therefore found, and
        // later cut to the shorter source field, while one of 100 is reported as not found.
        char tok[100];
        RTSPHeader h;
        copyField(h.server, "home");
        ASSERT_EQ(ONVIF_ProfileToken(text.c_str(), command, tok), c.found) << c.body;
        // Without a token the header is left as it was, which is why those cases still expect
        // "home" and an empty source.
        if (c.found) ONVIF_ApplyToken(tok, h);
        EXPECT_STREQ(h.server, c.server) << c.body;
        EXPECT_STREQ(h.source, c.source) << c.body;
    }
    config.allowDots = true;
    RTSPHeader h;
    // With dots allowed the full host name survives, unlike the "evil" case above.
    ONVIF_ApplyToken("qss.example.net:cam", h);
    EXPECT_STREQ(h.server, "qss.example.net");
    // Put back, because later tests in the same process would otherwise see dots allowed.
    config.allowDots = false;
}

// The result is in seconds since 1970, UTC. An offset is subtracted: 19:44:48+01:00 is 18:44:48Z,
// and 17:44:48-01:00 is the same moment. Fractions are dropped and a missing zone is read as UTC.
// A space in place of the T, month 13, missing seconds or text after the Z are refused.
TEST(OnvifRequest, CreatedTimes)
{
    struct Case {
        const char* text;
        bool ok;
        time_t when;
    } cases[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2026-12-14T18:44:48Z", true, 1797273888},
        {"2026-12-14T18:44:48.123Z", true, 1797273888},
        {"2026-12-14T18:44:48", true, 1797273888},
        {"2026-12-14T19:44:48+01:00", true, 1797273888},
        {"2026-12-14T17:44:48-01:00", true, 1797273888},
        {"2026-12-14 18:44:48Z", false, 0},
        {"2026-13-14T18:44:48Z", false, 0},
        {"2026-12-14T18:44:48Zjunk", false, 0},
        {"2026-12-14T18:44", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        time_t t = -1;
        EXPECT_EQ(ONVIF_ParseCreated(c.text, t), c.ok) << c.text;
        // The time is compared just for accepted texts; for refused ones the content of t is left
        // open.
        if (c.ok) {
            EXPECT_EQ(t, c.when) << c.text;
        }
    }
}

TEST(OnvifRequest, ReplayCacheRefusesStaleAndRepeatedDigests)
{
    using V = WsSecurityReplayCache::Verdict;
    // The cache is a local object, so the test starts with no remembered tokens. The current time
    // is passed in, which lets the limits be checked to the second.
    WsSecurityReplayCache cache;
    const time_t now = 1797273888;  // 2026-12-14T18:44:48Z
    EXPECT_EQ(cache.check("n1", "2026-12-14T18:44:48Z", now), V::Fresh);
    // The same nonce and Created ten seconds later is still well inside the time limit, so it is
    // refused for being repeated and not for its age.
    EXPECT_EQ(cache.check("n1", "2026-12-14T18:44:48Z", now + 10), V::Replayed);
    // One nonce with a fresh Created each time is a new token (a client may keep its nonce).
    EXPECT_EQ(cache.check("n1", "2026-12-14T18:44:49Z", now + 10), V::Fresh);
    EXPECT_EQ(cache.check("n2", "2026-12-14T18:39:48Z", now), V::Fresh);  // 5 minutes off
    // One second decides: 18:39:48 is 300 seconds before now and passes, 18:39:47 is 301 and does
    // not. The limit holds for the future too, as 18:49:49 is 301 seconds ahead. A time that
    // cannot be read counts as stale.
    EXPECT_EQ(cache.check("n3", "2026-12-14T18:39:47Z", now), V::Stale);
    EXPECT_EQ(cache.check("n3", "2026-12-14T18:49:49Z", now), V::Stale);
    EXPECT_EQ(cache.check("n3", "not a time", now), V::Stale);
    // Stays bounded under a flood of distinct tokens.
    for (int i = 0; i < static_cast<int>(WsSecurityReplayCache::MAX_ENTRIES) + 10; ++i)
        cache.check(std::to_string(i), "2026-12-14T18:44:48Z", now);
    // The loop added ten tokens more than the cache holds, so the oldest had to go, "0" among
    // them. Its Created is still current, so Fresh here shows that the entry was really dropped.
    EXPECT_EQ(cache.check("0", "2026-12-14T18:44:48Z", now), V::Fresh);  // pushed out by the flood
}

}  // namespace
