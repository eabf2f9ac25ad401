/*
 * Brings the TURN server up, runs it until a signal arrives and shuts it down again. runServer
 * works in a fixed sequence: log file, configuration, listeners, credentials and callbacks, server
 * start, metrics, then a wait in sigwait on the main thread. Failures in the configuration, a
 * listener or the server itself go through fatal and give exit status 1, while a failed metrics
 * listener is only logged. prepareSignals has to run before other threads exist, because the final
 * wait relies on the signal mask it sets.
 */
#include "App.h"

#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Config.h"
#include "Logger.h"
#include "TurnServer.h"
#include "metrics/MetricsServer.h"

namespace qturn {

namespace {

constexpr const char* kProgram = "qturnserver";
constexpr const char* kProduct = "Quorvel TURN Server";
constexpr const char* kVersion = "1.0.0.2";
#ifdef QT_WITH_TLS
// A constant instead of an #ifdef at each use, so the TLS branches in runServer are compiled in
// both kinds of build.
constexpr bool kNoTls = false;
#else
constexpr bool kNoTls = true;
#endif
#if defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif
#ifndef QT_BUILD_TIME
#define QT_BUILD_TIME __DATE__ " " __TIME__
#endif

// Returns the exit status so that callers can write "return fatal(...)". The message is written
// before the log file is closed, so it can still reach the file.
int fatal(const std::string& message)
{
    logger().plain(message);
    logger().closeFile();
    return 1;
}

// "Authentication FAILED" lines per source address: a burst of 5 per minute, then one summary.
class FailureLimiter {
public:
    // The first five failures of a source in a window return true, later ones are only counted.
    // With 12 failures in 20 seconds, 5 are logged and 7 suppressed; the next failure more than 60
    // seconds after the window's start logs "7 further" and opens a new window, in which it counts
    // as the first.
    bool allow(const std::string& ip)
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto now = std::chrono::steady_clock::now();
        // Expired windows are swept out only while more than 10000 addresses are held, which
        // spares ordinary calls the full pass. The sweep has to come before the lookup, since it
        // could otherwise erase the entry that w refers to.
        if (windows_.size() > 10000)
            std::erase_if(windows_, [&](auto& w) { return now - w.second.start > kWindow; });
        Window& w = windows_[ip];
        // A count of 0 marks an entry that operator[] has just created, whose start time means
        // nothing yet.
        if (w.count == 0 || now - w.start > kWindow) {
            if (w.suppressed > 0)
                logMsg("Auth", WRN, "%d further authentication failures from IP %s were not logged",
                       w.suppressed, ip.c_str());
            w = Window{now, 0, 0};
        }
        if (++w.count <= kBurst) return true;
        ++w.suppressed;
        return false;
    }

private:
    static constexpr int kBurst = 5;
    static constexpr auto kWindow = std::chrono::seconds(60);
    struct Window {
        std::chrono::steady_clock::time_point start;
        int count = 0;
        int suppressed = 0;
    };
    std::mutex lock_;
    std::map<std::string, Window> windows_;
};

// Gives "alice, bob" in name order; the passwords are left out because the result goes into the
// log.
std::string joinNames(const std::map<std::string, std::string>& users)
{
    std::string names;
    for (const auto& [name, password] : users) names += (names.empty() ? "" : ", ") + name;
    return names;
}

}  // namespace

void prepareSignals()
{
    // Writing to a socket whose peer has gone would otherwise end the process; with SIGPIPE
    // ignored the write fails with an error code instead.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runServer()
{
    Logger& log = logger();
    log.setThreshold(INF);
    if (auto file = LogRotate::New(std::string(kProgram) + ".log", 10)) log.setFile(std::move(file));

    logMsg("App", INF, "%s version %s %s/%s", kProduct, kVersion, kOs, kArch);
    logMsg("App", INF, "Built on %s (using %s)", QT_BUILD_TIME, "g++ " __VERSION__);
    if (kNoTls) logMsg("SSL", WRN, "This release has SSL/TLS disabled");

    const std::string configFile = std::string(kProgram) + ".yaml";
    TurnConfig cfg;
    switch (loadConfig(configFile, cfg)) {
    case ConfigStatus::NoFile:
        logMsg("config", ERR, "Failed to read config (%s)", configFile.c_str());
        return fatal("ABORT! No config file!");
    case ConfigStatus::ParseError:
        logMsg("config", ERR, "Failed to parse config");
        return fatal("ABORT! No config file!");
    case ConfigStatus::Ok:
        break;
    }
    // An empty configuration file decodes successfully and is stopped here. An absent key, a null
    // and an empty string all count as missing.
    if (cfg.publicIP.empty()) return fatal("ABORT! Missing config entry for 'publicIP' - required");
    if (cfg.users.empty()) return fatal("ABORT! Missing config entry for 'users' - required");
    if (cfg.realm.empty()) return fatal("ABORT! Missing config entry for 'realm' - required");

    // Zero stands for a missing key; 3478 and 5349 are the standard TURN ports for plain and TLS
    // connections.
    if (cfg.port == 0) cfg.port = 3478;
    if (cfg.tlsPort == 0) cfg.tlsPort = 5349;
    log.setThreshold(levelFromName(cfg.log));

    const auto users = parseUsers(cfg.users);
    logMsg("config", DBG, "Log Level: %s", cfg.log.c_str());
    logMsg("config", DBG, "Public IP: %s", cfg.publicIP.c_str());
    logMsg("config", DBG, "Realm: %s", cfg.realm.c_str());
    logMsg("config", DBG, "Port: %lld", cfg.port);
    if (!kNoTls) {
        logMsg("config", DBG, "Tls Port: %lld", cfg.tlsPort);
        logMsg("config", DBG, "Tls Certificate: %s", cfg.tlsCert.c_str());
        logMsg("config", DBG, "Tls Key: %s", cfg.tlsKey.c_str());
    }
    logMsg("config", DBG, "Users: %s", joinNames(users).c_str());
    logMsg("App", INF, "Log level=%s", levelTag(log.threshold()));

    asio::error_code ec;
    // publicIP has to be a literal IPv4 or IPv6 address: make_address does no name lookup, so a
    // host name ends in the error below.
    const asio::ip::address relayIp = asio::ip::make_address(cfg.publicIP, ec);
    if (ec)
        return fatal("ABORT! Error creating TURN server: invalid publicIP '" + escapeForLog(cfg.publicIP) +
                     "'");

    TurnServer server;
    auto portError = [](long long port) { return "port " + std::to_string(port) + " is outside 1..65535"; };
    // The range is tested while the port is still a long long: cast first, 69014 would wrap to
    // 3478 and open a port nobody configured.
    if (cfg.port < 1 || cfg.port > 65535)
        return fatal("ABORT! Error creating TURN server TCP listener: " + portError(cfg.port));
    if (auto err = server.listenTcp(static_cast<uint16_t>(cfg.port), relayIp); !err.empty())
        return fatal("ABORT! Error creating TURN server TCP listener: " + err);
    logMsg("App", INF, "Listening for TCP connections on port %lld", cfg.port);

    // The two flags differ when exactly one of the settings is present. That is no reason to stop:
    // the server then runs with the TCP listener alone.
    if (!kNoTls && (cfg.tlsCert.empty() != cfg.tlsKey.empty()))
        logMsg("config", WRN, "Only one of tlsCert and tlsKey is set: no TLS listener");
    if (!kNoTls && !cfg.tlsCert.empty() && !cfg.tlsKey.empty()) {
        if (auto err = server.loadTlsKeyPair(cfg.tlsCert, cfg.tlsKey); !err.empty())
            return fatal("ABORT! Error loading TURN server TLS key pair: " + err);
        if (cfg.tlsPort < 1 || cfg.tlsPort > 65535)
            return fatal("ABORT! Error creating TURN server TLS listener: " + portError(cfg.tlsPort));
        if (auto err = server.listenTls(static_cast<uint16_t>(cfg.tlsPort), relayIp); !err.empty())
            return fatal("ABORT! Error creating TURN server TLS listener: " + err);
        logMsg("App", INF, "Listening for TLS connections on port %lld", cfg.tlsPort);
    }

    const auto credentials = buildCredentials(users, cfg.realm);
    logMsg("App", INF, "Starting server");

    FailureLimiter limiter;
    TurnOptions options;
    options.realm = cfg.realm;
    // Clamped before the cast so that a large number cannot wrap: 5000000000 becomes 1073741824,
    // and -5 becomes 0, which means no quota.
    options.userQuota = static_cast<int>(std::clamp<long long>(cfg.userQuota, 0, 1 << 30));
    options.log = [](int level, std::string_view text) { logger().text("Turn", level, text); };
    // The realm argument can be ignored because cfg.realm is already hashed into each key. This
    // callback and report capture locals by reference, so no authentication may still be running
    // when credentials and limiter are destroyed at the end of runServer.
    options.auth.lookup = [&credentials](std::string_view user, std::string_view,
                                         const asio::ip::address&) -> std::optional<Key> {
        const auto it = credentials.find(user);
        if (it == credentials.end()) return std::nullopt;
        return it->second;
    };
    options.auth.report = [&limiter](std::string_view user, std::string_view realm,
                                     const asio::ip::address& ip, bool ok) {
        const std::string from = ip.to_string();
        if (ok)
            logMsg("Auth", INF, "Authenticated %s from IP %s for %s", escapeForLog(user).c_str(),
                   from.c_str(), escapeForLog(realm).c_str());
        else if (limiter.allow(from))
            logMsg("Auth", ERR, "Authentication FAILED %s from IP %s for %s", escapeForLog(user).c_str(),
                   from.c_str(), escapeForLog(realm).c_str());
    };
    if (auto err = server.start(std::move(options)); !err.empty())
        return fatal("ABORT! Error creating TURN server: " + err);

    // Stopped (at the end of this scope) before the server whose figures it shows.
    metrics::MetricsServer metricsListener([&server] { return server.stats().render(); },
                                           [] { return true; });
    // Trouble in this block leaves the TURN service running, just without metrics.
    if (cfg.metricsPort != 0) {
        metrics::ListenAddress where{cfg.metricsAddress, std::to_string(cfg.metricsPort)};
        std::string err;
        if (cfg.metricsPort < 1 || cfg.metricsPort > 65535)
            logMsg("App", ERR, "Metrics listener not started: %s", portError(cfg.metricsPort).c_str());
        else if (!metricsListener.start(where, err))
            logMsg("App", ERR, "Metrics listener on %s:%lld failed: %s",
                   escapeForLog(cfg.metricsAddress).c_str(), cfg.metricsPort, err.c_str());
        else
            logMsg("App", INF, "Metrics on http://%s:%d/metrics", escapeForLog(cfg.metricsAddress).c_str(),
                   metricsListener.port());
    }

    // Has to name the signals that prepareSignals blocked: an unblocked one would take its default
    // action and kill the process instead of being returned by sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {}
    metricsListener.stop();

    logMsg("App", INF, "Server stopped");
    // Counted before close(), so the figure tells how many allocations the shutdown cuts off.
    logMsg("App", INF, "Exiting: %d active allocations", server.activeAllocations());
    if (auto err = server.close(); !err.empty()) return fatal("ABORT! Error closing TURN server: " + err);
    log.closeFile();
    return 0;
}

}  // namespace qturn
