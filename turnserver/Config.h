#pragma once
// qturnserver.yaml: the record, environment references, the users list and the credential table.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "StunCrypto.h"

namespace qturn {

struct TurnConfig {
    std::string publicIP;
    long long port = 0;
    long long tlsPort = 0;
    std::string tlsCert;
    std::string tlsKey;
    std::string users;
    std::string realm;
    std::string log;
    long long userQuota = 0;  // allocations per user; 0 = no quota below the global cap

    long long metricsPort = 0;                 // 0: no metrics listener
    std::string metricsAddress = "127.0.0.1";  // where it listens
};

using EnvLookup = std::function<const char*(const std::string& name)>;

// Replaces each "${NAME}", "${NAME:default}" (see the .cpp for the exact rules); left to right,
// replaced text is not scanned again.
std::string ReplaceEnvVars(std::string_view text, const EnvLookup& env = nullptr);

enum class ConfigStatus { Ok, NoFile, ParseError };
// Reads the file, substitutes environment references and decodes the YAML.
ConfigStatus loadConfig(const std::string& fileName, TurnConfig& out, const EnvLookup& env = nullptr);
// Decodes YAML text into the record; false when it is not a mapping or a value has the wrong type.
bool decodeConfig(const std::string& yamlText, TurnConfig& out);

// Every "(\w+)=(\w+)" in the text, scanned left to right; a later pair with a name replaces the
// earlier one. Linear in the text's length.
std::map<std::string, std::string> parseUsers(std::string_view users);

// user -> MD5(user:realm:password)
std::map<std::string, Key, std::less<>> buildCredentials(const std::map<std::string, std::string>& users,
                                                         std::string_view realm);

}  // namespace qturn
