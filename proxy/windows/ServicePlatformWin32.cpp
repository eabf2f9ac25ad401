// The service host on the real Service Control Manager.
#include <cstdio>
#include <string>

#include "core/Startup.h"
#include "core/WindowsIndependent.h"
#include "windows/ServiceEntry.h"
#include "windows/ServiceHost.h"

static_assert(svc::STOPPED == SERVICE_STOPPED && svc::START_PENDING == SERVICE_START_PENDING &&
              svc::STOP_PENDING == SERVICE_STOP_PENDING && svc::RUNNING == SERVICE_RUNNING);
static_assert(svc::ACCEPT_STOP == SERVICE_ACCEPT_STOP && svc::ACCEPT_SHUTDOWN == SERVICE_ACCEPT_SHUTDOWN);
static_assert(svc::CONTROL_STOP == SERVICE_CONTROL_STOP && svc::CONTROL_SHUTDOWN == SERVICE_CONTROL_SHUTDOWN);
static_assert(svc::ERROR_SERVICE_SPECIFIC == ERROR_SERVICE_SPECIFIC_ERROR);
static_assert(svc::OWN_OR_SHARED_PROCESS == (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS));

namespace {

// Manager and service handles, closed when the command is done.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle()
    {
        if (h_) CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

int lastError()
{
    return static_cast<int>(GetLastError());
}

class Win32ServicePlatform final : public ServicePlatform {
public:
    template <typename Act> ScmResult onService(const char* name, Act act)
    {
        ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager) return {lastError(), 0};
        ScHandle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
        if (!service) return {lastError(), 0};
        return {0, act(service.get()) ? 0 : lastError()};
    }

    ScmResult stopService(const char* name) override
    {
        return onService(name, [](SC_HANDLE s) {
            SERVICE_STATUS st{};
            return ControlService(s, SERVICE_CONTROL_STOP, &st) != 0;
        });
    }
    ScmResult startService(const char* name) override
    {
        return onService(name, [](SC_HANDLE s) { return StartServiceA(s, 0, nullptr) != 0; });
    }
    ScmResult deleteService(const char* name) override
    {
        return onService(name, [](SC_HANDLE s) { return DeleteService(s) != 0; });
    }
    int createService(const char* name, const char* displayName, const std::string& imagePath) override
    {
        ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager) return lastError();
        ScHandle service(CreateServiceA(manager.get(), name, displayName, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                        imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        return service ? 0 : lastError();
    }

    bool runDispatcher() override;
    bool registerControlHandler() override;
    void setStatus(const ServiceStatusRecord& r) override
    {
        SERVICE_STATUS st{};
        st.dwServiceType = r.serviceType;
        st.dwCurrentState = r.currentState;
        st.dwControlsAccepted = r.controlsAccepted;
        st.dwWin32ExitCode = r.win32ExitCode;
        st.dwServiceSpecificExitCode = r.serviceSpecificExitCode;
        st.dwCheckPoint = r.checkPoint;
        st.dwWaitHint = r.waitHint;
        if (statusHandle_) SetServiceStatus(statusHandle_, &st);
    }

    std::string programPath() override
    {
        // The module's own path: a service starts in System32, and argv[0] can be anything.
        std::wstring wide(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
            if (n == 0) return {};
            if (n < wide.size()) {
                wide.resize(n);
                break;
            }
            wide.resize(wide.size() * 2);
        }
        const int len = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string path(static_cast<size_t>(len > 0 ? len : 1), '\0');
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, path.data(), len, nullptr, nullptr);
        path.resize(path.size() - 1);
        return path;
    }
    bool fileExists(const std::string& path) override
    {
        return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    bool copyFileNoOverwrite(const std::string& from, const std::string& to) override
    {
        FILE* in = std::fopen(from.c_str(), "rb");
        if (!in) return false;
        std::string content;
        char chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) content.append(chunk, got);
        std::fclose(in);
        return createRestrictedFile(to, content);
    }
    bool createRestrictedFile(const std::string& path, std::string_view content) override
    {
        FILE* f = fopenOwnerOnly(path.c_str(), true);
        if (!f) return false;
        const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
        return std::fclose(f) == 0 && written;
    }
    void print(std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
};

Win32ServicePlatform platform;

void WINAPI ServiceCtrlHandler(DWORD control);

ServiceStatus& serviceStatus()
{
    static ServiceStatus status(platform);
    return status;
}

void WINAPI ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/)
{
    RunServiceMain(platform, serviceStatus(), executeMain);
}

void WINAPI ServiceCtrlHandler(DWORD control)
{
    HandleServiceControl(control, serviceStatus(), RTSPShutdown);
}

bool Win32ServicePlatform::runDispatcher()
{
    static char name[] = "QuorvelProxy";
    const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) != 0;
}

bool Win32ServicePlatform::registerControlHandler()
{
    statusHandle_ = RegisterServiceCtrlHandlerA(svc::NAME, ServiceCtrlHandler);
    return statusHandle_ != nullptr;
}

}  // namespace

int ServiceHostEntry(int argc, char** argv)
{
    return ServiceHostMain(argc, argv, platform, executeMain);
}
