// What the service host needs from the system: the Service Control Manager, the
// status reports of a running service, the program's own path, files and the
// console. The Windows build implements it on the real SCM; tests use a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Values as the Service Control Manager defines them.
namespace svc {
constexpr uint32_t OWN_OR_SHARED_PROCESS = 0x30;  // type reported in status records
constexpr uint32_t STOPPED = 1;
constexpr uint32_t START_PENDING = 2;
constexpr uint32_t STOP_PENDING = 3;
constexpr uint32_t RUNNING = 4;
constexpr uint32_t ACCEPT_STOP = 0x1;
constexpr uint32_t ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t CONTROL_STOP = 1;
constexpr uint32_t CONTROL_SHUTDOWN = 5;
constexpr uint32_t ERROR_SERVICE_SPECIFIC = 1066;  // the exit code is in serviceSpecificExitCode

constexpr char NAME[] = "QuorvelProxy";
constexpr char DISPLAY_NAME[] = "Quorvel Proxy";
constexpr char OLD_NAME[] = "QuorvelOldQProxy";
}  // namespace svc

// The service's status record as SetServiceStatus takes it.
struct ServiceStatusRecord {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// Outcome of a command on one service: the error of opening it, else of the command (0 = done).
struct ScmResult {
    int openError = 0;
    int error = 0;
};

class ServicePlatform {
public:
    virtual ~ServicePlatform() = default;

    // Service Control Manager, opened with full access and closed again by each call.
    virtual ScmResult stopService(const char* name) = 0;
    virtual ScmResult startService(const char* name) = 0;
    virtual ScmResult deleteService(const char* name) = 0;
    // Own process, automatic start, normal error control; 0 or the system error code.
    virtual int createService(const char* name, const char* displayName, const std::string& imagePath) = 0;

    // Connects the process to the SCM as a service (blocks until the service ended);
    // false when the program was not started by the SCM.
    virtual bool runDispatcher() = 0;
    // Registers the control handler; false on failure.
    virtual bool registerControlHandler() = 0;
    virtual void setStatus(const ServiceStatusRecord& status) = 0;

    // Full path of the program file (never argv[0] or the current directory).
    virtual std::string programPath() = 0;
    virtual bool fileExists(const std::string& path) = 0;
    // Reads from and writes a new file readable by SYSTEM and Administrators only;
    // false when to exists already or cannot be written.
    virtual bool copyFileNoOverwrite(const std::string& from, const std::string& to) = 0;
    virtual bool createRestrictedFile(const std::string& path, std::string_view content) = 0;

    virtual void print(std::string_view text) = 0;
};
