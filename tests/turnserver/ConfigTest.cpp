// qturnserver.yaml decoding, environment references and the users list.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "Config.h"

namespace {

using namespace qturn;

// A null pointer from the lookup means unset, an empty string means set. So ${EMPTY:d} gives
// nothing, while an unset name takes its default or, without one, stays as written.
TEST(TurnConfig, EnvironmentReferences)
{
    const std::map<std::string, std::string> env = {{"TURN_IP", "203.0.113.9"}, {"EMPTY", ""}, {"A", "x"}};
    const EnvLookup lookup = [&](const std::string& n) -> const char* {
        auto it = env.find(n);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    // The default starts at the first colon, so b:c is kept whole. In ${${A}} only the inner
    // reference is complete, which leaves ${x}.
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"${TURN_IP}", "203.0.113.9"},
        {"${UNSET}", "${UNSET}"},
        {"${UNSET:192.0.2.1}", "192.0.2.1"},
        {"${TURN_IP:192.0.2.1}", "203.0.113.9"},
        {"${EMPTY:d}", ""},
        {"${UNSET:}", ""},
        {"${UNSET:b:c}", "b:c"},
        {"${:x}", "${:x}"},
        {"${}", "${}"},
        {"$", "$"},
        {"${A", "${A"},
        {"${${A}}", "${x}"},
        {"a${A}b${A}c", "axbxc"},
        {"${A{}", "${A{}"},
        {"ip: ${TURN_IP}\nport: ${P:3478}", "ip: 203.0.113.9\nport: 3478"},
    };
    for (const auto& r : rows) EXPECT_EQ(ReplaceEnvVars(r.in, lookup), r.out) << r.in;
    // Replaced text is not scanned again.
    const EnvLookup nested = [](const std::string& n) -> const char* { return n == "N" ? "${N}" : nullptr; };
    // A value that refers to itself would loop for ever if the result were scanned again.
    EXPECT_EQ(ReplaceEnvVars("${N}", nested), "${N}");
}

// A later entry for the same name wins. Names and passwords end at the first character that is not
// an ASCII letter, digit or underscore, so p\xc3\xa4ss gives p, and spaces around the equals sign
// leave no pair.
TEST(TurnConfig, UsersList)
{
    using Users = std::map<std::string, std::string>;
    const struct {
        const char* in;
        Users out;
    } rows[] = {
        {"alice=pw1, bob=pw2", {{"alice", "pw1"}, {"bob", "pw2"}}},
        {"alice=old;alice=new", {{"alice", "new"}}},
        {"alice=pw extra", {{"alice", "pw"}}},
        {"a=b=c", {{"a", "b"}}},
        {"x==y =z w=", {}},
        {"  u_1=P_2\nv=3 ", {{"u_1", "P_2"}, {"v", "3"}}},
        {"caf\xc3\xa9=x name=p\xc3\xa4ss", {{"name", "p"}}},
        {"", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(parseUsers(r.in), r.out) << r.in;
}

TEST(TurnConfig, UsersListIsLinearOnLargeInput)
{
    const std::string big = std::string(100000, 'a') + "=" + std::string(100000, 'b');
    const auto start = std::chrono::steady_clock::now();
    const auto users = parseUsers(big);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.begin()->second.size(), 100000u);
    // Without an equals sign there is no match, the case in which a backtracking scan retries from
    // each position.
    EXPECT_TRUE(parseUsers(std::string(20000, 'a') + " " + std::string(20000, 'b')).empty());
    // A generous bound: a backtracking scan takes seconds here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Unknown keys are ignored and an empty text is accepted, leaving publicIP empty.
TEST(TurnConfig, DecodeRecord)
{
    TurnConfig c;
    ASSERT_TRUE(decodeConfig("publicIP: 192.0.2.7\nport: 3479\ntlsPort: 5350\ntlsCert: c.pem\ntlsKey: k.pem\n"
                             "users: alice=pw\nrealm: example.org\nlog: Debug\nother: ignored\n",
                             c));
    EXPECT_EQ(c.publicIP, "192.0.2.7");
    EXPECT_EQ(c.port, 3479);
    EXPECT_EQ(c.tlsPort, 5350);
    EXPECT_EQ(c.tlsCert, "c.pem");
    EXPECT_EQ(c.tlsKey, "k.pem");
    EXPECT_EQ(c.users, "alice=pw");
    EXPECT_EQ(c.realm, "example.org");
    EXPECT_EQ(c.log, "Debug");
    TurnConfig empty;
    EXPECT_TRUE(decodeConfig("", empty));
    EXPECT_TRUE(empty.publicIP.empty());
    // Refused are a port that is no number, a list at the top, a list as a value, broken YAML and
    // a bare word. Each gets a fresh record.
    for (const char* bad : {"port: abc\n", "- a\n- b\n", "publicIP: [1, 2]\n", "a: b: c\n", "just text"}) {
        TurnConfig t;
        EXPECT_FALSE(decodeConfig(bad, t)) << bad;
    }
}

}  // namespace
