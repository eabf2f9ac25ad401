// The status the service reports to the Service Control Manager: one record, one
// lock, and the only place that moves it between states.
#pragma once

#include "core/WindowsIndependent.h"
#include "windows/ServicePlatform.h"

class ServiceStatus {
public:
    explicit ServiceStatus(ServicePlatform& platform);
    ~ServiceStatus();
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    void startPending();
    // Reported once; ignored after a stop was requested or the service stopped.
    void running();
    // False (and the state only reported again) when a stop was already under way.
    bool stopPending();
    // executeMain's result becomes a service-specific exit code (0 stays NO_ERROR).
    void stopped(int result);
    void reportAgain();

    ServiceStatusRecord record();

    static constexpr uint32_t START_WAIT_HINT_MS = 10000;
    static constexpr uint32_t STOP_WAIT_HINT_MS = 5000;  // the final drain takes up to 2 s

private:
    void reportLocked();

    ServicePlatform& platform_;
    CRITICAL_SECTION lock_;
    ServiceStatusRecord record_;
};
