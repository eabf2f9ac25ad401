// The one point where a service host learns that the proxy is serving.
#include "core/LogUnit.h"
#include "core/Startup.h"

void (*serviceListening)() = nullptr;

void ReportListening()
{
    if (!serviceListening) return;
    logger.lprintf(LogUnit::LOG_INFO, "Indicating SERVICE_RUNNING\r\n");
    serviceListening();
}
