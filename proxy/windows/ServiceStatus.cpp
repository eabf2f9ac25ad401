#include "windows/ServiceStatus.h"

ServiceStatus::ServiceStatus(ServicePlatform& platform) : platform_(platform)
{
    InitializeCriticalSection(&lock_);
    record_.serviceType = svc::OWN_OR_SHARED_PROCESS;
    record_.controlsAccepted = svc::ACCEPT_STOP | svc::ACCEPT_SHUTDOWN;
}

ServiceStatus::~ServiceStatus()
{
    DeleteCriticalSection(&lock_);
}

void ServiceStatus::reportLocked()
{
    platform_.setStatus(record_);
}

void ServiceStatus::startPending()
{
    CriticalSectionGuard guard(lock_);
    record_.currentState = svc::START_PENDING;
    record_.waitHint = START_WAIT_HINT_MS;
    ++record_.checkPoint;  // rises with every pending report
    reportLocked();
}

void ServiceStatus::running()
{
    CriticalSectionGuard guard(lock_);
    if (record_.currentState != svc::START_PENDING) return;
    record_.currentState = svc::RUNNING;
    record_.checkPoint = 0;
    record_.waitHint = 0;
    reportLocked();
}

bool ServiceStatus::stopPending()
{
    CriticalSectionGuard guard(lock_);
    if (record_.currentState == svc::STOP_PENDING || record_.currentState == svc::STOPPED) {
        if (record_.currentState == svc::STOP_PENDING) ++record_.checkPoint;  // still making progress
        reportLocked();
        return false;
    }
    record_.currentState = svc::STOP_PENDING;
    record_.win32ExitCode = 0;
    record_.serviceSpecificExitCode = 0;
    record_.waitHint = STOP_WAIT_HINT_MS;
    ++record_.checkPoint;
    reportLocked();
    return true;
}

void ServiceStatus::stopped(int result)
{
    CriticalSectionGuard guard(lock_);
    record_.currentState = svc::STOPPED;
    record_.win32ExitCode = result == 0 ? 0 : svc::ERROR_SERVICE_SPECIFIC;
    record_.serviceSpecificExitCode = static_cast<uint32_t>(result);
    record_.checkPoint = 0;
    record_.waitHint = 0;
    reportLocked();
}

void ServiceStatus::reportAgain()
{
    CriticalSectionGuard guard(lock_);
    reportLocked();
}

ServiceStatusRecord ServiceStatus::record()
{
    CriticalSectionGuard guard(lock_);
    return record_;
}
