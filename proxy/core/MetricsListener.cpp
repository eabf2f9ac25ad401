#include "core/MetricsListener.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "metrics/Exposition.h"
#include "metrics/ProxyMetrics.h"
#include "web/CookieManager.h"
#include "web/ShareManager.h"
#ifndef _WIN32
#include "metrics/MetricsServer.h"

namespace {

// Figures that live in the web session table and the share folder, read at scrape time.
std::string webFamilies()
{
    metrics::Exposition out;
    out.single("qproxy_web_sessions", "gauge",
               "Web session records held (idle ones go when the slot is needed).",
               int64_t(cookieMgr ? cookieMgr->inUse() : 0));
    int64_t shares = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(shareMgr.tokenFolder(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) ++shares;
    out.single("qproxy_share_tokens", "gauge", "Share tokens on disk.", shares);
    return out.text();
}

}  // namespace
#endif

void StartMetricsListener()
{
    const char* where = std::getenv("QPROXY_METRICS");
    if (!where || !where[0]) return;
#ifdef _WIN32
    logger.lprintf(LogUnit::LOG_ERR, "Metrics listener %s not started: not available in this build\r\n",
                   where);
#else
    metrics::ListenAddress address;
    if (!metrics::parseListenAddress(where, address)) {
        logger.lprintf(LogUnit::LOG_ERR,
                       "Metrics listener not started: QPROXY_METRICS=%s is no [host:]port\r\n", where);
        return;
    }
    // Lives as long as the process, like the other listeners.
    auto* server = new metrics::MetricsServer([] { return metrics::renderProxy(webFamilies()); },
                                              [] { return !quit.load(); });
    std::string error;
    if (!server->start(address, error)) {
        logger.lprintf(LogUnit::LOG_ERR, "Metrics listener on %s:%s failed: %s\r\n", address.host.c_str(),
                       address.port.c_str(), error.c_str());
        delete server;
        return;
    }
    metrics::enabled = true;
    logger.lprintf(LogUnit::LOG_INFO, "Metrics listener on %s port %d (/metrics, /healthz)\r\n",
                   address.host.c_str(), server->port());
#endif
}
