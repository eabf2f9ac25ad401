#include "core/MetricsListener.h"

#include <cstdlib>
#include <string>

#include "core/Config.h"
#include "core/LogUnit.h"
#include "metrics/ProxyMetrics.h"
#ifndef _WIN32
#include "metrics/MetricsServer.h"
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
    auto* server =
        new metrics::MetricsServer([] { return metrics::renderProxy({}); }, [] { return !quit.load(); });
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
