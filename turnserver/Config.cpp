/*
 * Turns the YAML configuration file into a TurnConfig and its users entry into a table of keys.
 * loadConfig substitutes environment references in the raw text and only then parses it, so a
 * variable's value is read as YAML like the text around it. The caller passes the users string to
 * parseUsers and that result, with the realm, to buildCredentials.
 */
#include "Config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qturn {

std::string ReplaceEnvVars(std::string_view text, const EnvLookup& env)
{
    const EnvLookup lookup =
        env ? env : [](const std::string& n) -> const char* { return std::getenv(n.c_str()); };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, 2) != "${") {
            out += text[i++];
            continue;
        }
        // "${" + one or more characters other than braces + "}"
        const size_t close = text.find_first_of("{}", i + 2);
        // Not a reference, so only the "$" is copied and the scan goes on right behind it. That
        // way an inner one is still found: with B=x, "${A${B}}" becomes "${Ax}".
        if (close == std::string_view::npos || text[close] != '}' || close == i + 2) {
            out += text[i++];
            continue;
        }
        const std::string_view inside = text.substr(i + 2, close - i - 2);
        const size_t colon = inside.find(':');
        const bool hasDefault = colon != std::string_view::npos && colon != 0;
        const std::string name(hasDefault ? inside.substr(0, colon) : inside);
        // A variable that is set but empty replaces the reference with nothing; the default
        // applies only when lookup returns null. With neither, the reference stays in the text as
        // written.
        if (const char* value = lookup(name))
            out += value;
        else if (hasDefault)
            out += inside.substr(colon + 1);
        else
            out += text.substr(i, close - i + 1);
        i = close + 1;
    }
    return out;
}

bool decodeConfig(const std::string& yamlText, TurnConfig& out)
{
    try {
        const YAML::Node root = YAML::Load(yamlText);
        // Empty text or nothing but YAML comments: a success that leaves the record as it was.
        if (root.IsNull()) return true;
        if (!root.IsMap()) return false;
        // An absent or null key keeps the field's present value. n is tested first because
        // IsNull() throws on the node returned for an absent key.
        auto text = [&](const char* key, std::string& field) {
            if (const YAML::Node n = root[key]; n && !n.IsNull()) field = n.as<std::string>();
        };
        auto number = [&](const char* key, long long& field) {
            if (const YAML::Node n = root[key]; n && !n.IsNull()) field = n.as<long long>();
        };
        text("publicIP", out.publicIP);
        number("port", out.port);
        number("tlsPort", out.tlsPort);
        text("tlsCert", out.tlsCert);
        text("tlsKey", out.tlsKey);
        text("users", out.users);
        text("realm", out.realm);
        text("log", out.log);
        number("userQuota", out.userQuota);
        number("metricsPort", out.metricsPort);
        text("metricsAddress", out.metricsAddress);
        return true;
    } catch (const YAML::Exception&) {
        // A value of the wrong type lands here too; fields decoded before it keep their new
        // values.
        return false;
    }
}

ConfigStatus loadConfig(const std::string& fileName, TurnConfig& out, const EnvLookup& env)
{
    std::ifstream f(fileName, std::ios::binary);
    if (!f) return ConfigStatus::NoFile;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return ConfigStatus::NoFile;
    return decodeConfig(ReplaceEnvVars(s.str(), env), out) ? ConfigStatus::Ok : ConfigStatus::ParseError;
}

namespace {
// Plain ASCII ranges, so the result does not depend on the locale and bytes above 0x7f are no word
// characters.
bool isWord(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

std::map<std::string, std::string> parseUsers(std::string_view s)
{
    std::map<std::string, std::string> users;
    size_t i = 0;
    while (i < s.size()) {
        if (!isWord(s[i])) {
            ++i;
            continue;
        }
        // Every match starting inside this run of word characters ends where the run ends, so the
        // run either starts a pair or none of its positions does.
        size_t end = i;
        while (end < s.size() && isWord(s[end])) ++end;
        // Needs at least one word character after the "=", so "alice=" and "alice==x" give no
        // pair.
        if (end + 1 < s.size() && s[end] == '=' && isWord(s[end + 1])) {
            size_t pend = end + 1;
            while (pend < s.size() && isWord(s[pend])) ++pend;
            users[std::string(s.substr(i, end - i))] = std::string(s.substr(end + 1, pend - end - 1));
            // Continues behind the password, whose characters cannot start another pair: "a=b=c"
            // gives only a with password b.
            i = pend;
        } else {
            i = end;
        }
    }
    return users;
}

std::map<std::string, Key, std::less<>> buildCredentials(const std::map<std::string, std::string>& users,
                                                         std::string_view realm)
{
    std::map<std::string, Key, std::less<>> table;
    // The realm is part of each hash, so a key is valid only for the realm given here.
    for (const auto& [name, password] : users) table[name] = md5Key(name, realm, password);
    return table;
}

}  // namespace qturn
