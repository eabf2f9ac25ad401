/*
 * Runs the proxy as a Windows service or from a command line. ServiceHostMain chooses by argument
 * count: none leads to the dispatcher, a single one may be a service command, and the rest goes to
 * proxyMain. In service mode RunServiceMain wraps proxyMain in status reports, while
 * HandleServiceControl asks it to end through the shutdown callback; both work on a ServiceStatus.
 * Services, files and console output are reached through ServicePlatform.
 */
#include "windows/ServiceHost.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/LogUnit.h"
#include "core/Startup.h"

namespace {

void say(ServicePlatform& platform, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    platform.print(text);
}

// Folds only A to Z, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The running service's status, for the listener hook of executeMain (a plain function pointer).
ServiceStatus* activeStatus = nullptr;

void reportRunning()
{
    // Does nothing outside RunServiceMain, where no status is set.
    if (activeStatus) activeStatus->running();
}

}  // namespace

std::string QuotedImagePath(const std::string& path)
{
    // Without quotes Windows may split a service path at a space, as in "C:\Program Files".
    return '"' + path + '"';
}

// "C:\px\q.exe" gives "C:\px"; a bare file name gives ".". The result is a view into path, or a
// literal, so path must outlive it.
std::string_view PathFolder(std::string_view path)
{
    const size_t sep = path.rfind('\\');
    return sep == std::string_view::npos ? std::string_view(".") : path.substr(0, sep);
}

std::string_view PathFileName(std::string_view path)
{
    const size_t sep = path.rfind('\\');
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

void ServiceStop(ServicePlatform& platform)
{
    const ScmResult r = platform.stopService(svc::NAME);
    // openError means the service could not be opened at all; error means it was opened but the
    // request failed. At most one message is printed.
    if (r.openError)
        say(platform, "Could not open service. Error code %d.\r\n", r.openError);
    else if (r.error)
        say(platform, "Service Stop Failed. Error code %d.\r\n", r.error);
    else
        say(platform, "Service Stopped Successfully.\r\n");
}

void ServiceStart(ServicePlatform& platform)
{
    const ScmResult r = platform.startService(svc::NAME);
    if (r.openError)
        say(platform, "Could not open service. Error code %d.\r\n", r.openError);
    else if (r.error)
        say(platform, "Service Start Failed. Error code %d.\r\n", r.error);
    else
        say(platform, "Service Started Successfully.\r\n");
}

void ServiceRemove(ServicePlatform& platform)
{
    // A failed stop, for instance of a service that is not running, is reported but does not
    // prevent the deletion.
    ServiceStop(platform);
    const ScmResult r = platform.deleteService(svc::NAME);
    const int error = r.openError ? r.openError : r.error;
    if (error)
        say(platform, "Service Deletion Failed. Error code %d\r\n", error);
    else
        say(platform, "Service Deletion Successful.\r\n");
}

// Clears away the old service, makes sure a config file exists and then registers the new one.
// Failures with the old service stay silent, since usually there is none to remove.
void ServiceInstall(ServicePlatform& platform)
{
    const ScmResult oldStop = platform.stopService(svc::OLD_NAME);
    if (!oldStop.openError && !oldStop.error) say(platform, "Old Service Stopped Successfully.\r\n");
    const ScmResult oldDelete = platform.deleteService(svc::OLD_NAME);
    if (!oldDelete.openError && !oldDelete.error)
        say(platform, "Old OldQProxy Service Deletion Successful.\r\n");

    const std::string path = platform.programPath();
    say(platform, "installing as: %s\r\n", path.c_str());

    const std::string folder(PathFolder(path));
    const std::string cfg = folder + "\\QProxy.cfg";
    const std::string oldCfg = folder + "\\OldQProxy.cfg";
    // The order protects settings: a present config is left alone, an old one is copied next, and
    // defaults are written only when neither exists.
    if (platform.fileExists(cfg)) {
        say(platform, "Using existing config file %s\n", cfg.c_str());
    } else if (platform.fileExists(oldCfg)) {
        platform.copyFileNoOverwrite(oldCfg, cfg);
        say(platform, "Copying old OldQProxy config file to %s\n", cfg.c_str());
    } else {
        platform.createRestrictedFile(cfg, " " + path + " -w 80 -t 554");
        say(platform, "Creating default config file QProxy.cfg\n");
    }

    const int rc = platform.createService(svc::NAME, svc::DISPLAY_NAME, QuotedImagePath(path));
    if (rc)
        say(platform, "Service Installation failed with code %d\r\n", rc);
    else
        say(platform, "Service Installation Successful.\r\n");
}

bool RunServiceCommand(std::string_view word, ServicePlatform& platform)
{
    static constexpr struct {
        const char* word;
        void (*run)(ServicePlatform&);
    } commands[] = {{"install", ServiceInstall},
                    {"remove", ServiceRemove},
                    {"stop", ServiceStop},
                    {"start", ServiceStart}};
    // Returns true for a known word even if the command itself failed; the outcome is only
    // printed.
    for (const auto& c : commands) {
        if (equalsIgnoringCase(word, c.word)) {
            c.run(platform);
            return true;
        }
    }
    return false;
}

int ServiceHostMain(int argc, char** argv, ServicePlatform& platform, ProxyMain proxyMain)
{
    if (argc <= 1) {
        platform.runDispatcher();  // started from a console: fails, and the program ends quietly
        return 0;
    }
    std::string path = platform.programPath();
    std::vector<char*> args(argv, argv + argc);
    // Replaces the name typed by the user with the full program path. path must live until
    // proxyMain returns, because args points into it.
    args[0] = path.data();
    // Keeps argv's closing null pointer; argc does not count it.
    args.push_back(nullptr);
    if (argc == 2) {
        logger.SetThreadName("SRVC");
        logger.SetLogPath(path.c_str());
        // A single argument that is no command prints the hint and still starts the proxy with it.
        if (RunServiceCommand(argv[1], platform)) return 0;
        const std::string name(PathFileName(path));
        say(platform,
            "You can run %s as a service with a single 1st parameter:\r\n  %s <install | remove | start | "
            "stop>\r\n\r\n",
            name.c_str(), name.c_str());
    }
    return proxyMain(argc, args.data());
}

int RunServiceMain(ServicePlatform& platform, ServiceStatus& status, ProxyMain proxyMain)
{
    // Comes first: without a handler the service could not be told to stop, so the proxy is not
    // started.
    if (!platform.registerControlHandler()) {
        logger.lprintf(LogUnit::LOG_ERR, "Failed to register ServiceCtrlHandler\r\n");
        return -1;
    }
    status.startPending();
    // Set before the hook is installed, so that reportRunning finds the status when the proxy
    // begins to listen.
    activeStatus = &status;
    serviceListening = reportRunning;

    std::string path = platform.programPath();
    // The proxy gets the program path alone, without options.
    char* args[] = {path.data(), nullptr};
    const int result = proxyMain(1, args);

    socketLibraryEnd();  // once, after the listeners and the drain are over
    serviceListening = nullptr;
    activeStatus = nullptr;
    // Reported last, because Windows may end the process once its service counts as stopped.
    status.stopped(result);
    return result;
}

void HandleServiceControl(uint32_t control, ServiceStatus& status, ProxyShutdown shutdown)
{
    if (control != svc::CONTROL_STOP && control != svc::CONTROL_SHUTDOWN) {
        // Other controls, such as a status query, just repeat the current state.
        status.reportAgain();
        return;
    }
    logger.SetThreadName("SRVC");
    logger.lprintf(LogUnit::LOG_INFO, "Service %s Requested.\r\n",
                   control == svc::CONTROL_STOP ? "STOP" : "SHUTDOWN");
    logger.ClearThreadName();
    // shutdown runs only if stopPending() returns true, and after it, so the pending state is set
    // before the proxy starts to end.
    if (status.stopPending()) shutdown();
}
