// The service host against a fake Service Control Manager: argument dispatch, the
// four commands with their texts, the install configuration cases, status reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeServicePlatform.h"
#include "core/LogUnit.h"
#include "core/Startup.h"
#include "session/LogCapture.h"
#include "windows/ServiceHost.h"

namespace {

// The folder name contains a space, so a missing pair of quotes around the registered path shows
// up in the tests.
const std::string kPath = "C:\\Program Files\\Quorvel\\QProxy.exe";
const std::string kCfg = "C:\\Program Files\\Quorvel\\QProxy.cfg";
const std::string kOldCfg = "C:\\Program Files\\Quorvel\\OldQProxy.cfg";

// Stand-in for executeMain: records its arguments.
std::vector<std::string> proxyArgs;
bool proxyRan = false;
// Copies the arguments into strings, since the array belongs to the caller and may be gone when
// the test looks. The return value 7 differs from the 0 the host gives for its own commands.
int recordingProxy(int argc, char** argv)
{
    proxyRan = true;
    proxyArgs.assign(argv, argv + argc);
    return 7;
}

struct HostRun {
    int status;
    FakeServicePlatform scm;
};

// Both parameters are taken by value: the words need writable storage for argv, and the caller's
// fake stays unchanged for the next case. The recorder's globals are cleared first, so an earlier
// run cannot pass for this one.
HostRun runHost(std::vector<std::string> words, FakeServicePlatform scm = {})
{
    proxyRan = false;
    proxyArgs.clear();
    std::vector<char*> argv;
    // These pointers stay valid only while words is left alone; changing a string or the vector
    // after this loop could leave argv dangling.
    for (auto& w : words) argv.push_back(w.data());
    // C programs may rely on a null after the last argument, but it is not part of the count
    // passed below.
    argv.push_back(nullptr);
    // The host works on the fake inside the result, so the caller gets the services, files and
    // output as the run left them.
    HostRun r{0, std::move(scm)};
    r.status = ServiceHostMain(static_cast<int>(words.size()), argv.data(), r.scm, recordingProxy);
    return r;
}

const char kHint[] = "You can run QProxy.exe as a service with a single 1st parameter:\r\n"
                     "  QProxy.exe <install | remove | start | stop>\r\n\r\n";

}  // namespace

TEST(ServiceHost, ArgumentDispatch)
{
    LogCapture log(LogUnit::LOG_ERR);
    FakeServicePlatform installed;
    // Registered and already running, which is why "start" is expected to fail with 1056 while
    // "stop" succeeds.
    installed.services["QuorvelProxy"] = {"Quorvel Proxy", "\"" + kPath + "\"", true};

    // A command counts only as the sole argument, in any letter case. "installer" is no command,
    // and "install" followed by options goes to the proxy like other arguments; the hint is
    // expected when a single argument is not a command.
    struct Case {
        std::vector<std::string> words;
        bool proxyRuns;
        std::vector<std::string> proxyArgs;  // argv[0] is the module path, never the typed one
        int status;
        std::string outputStart;
    } cases[] = {
        {{"QProxy"}, false, {}, 0, ""},
        {{"QProxy", "install"}, false, {}, 0, "installing as: "},
        {{"QProxy", "INSTALL"}, false, {}, 0, "installing as: "},
        {{"QProxy", "StOp"}, false, {}, 0, "Service Stopped Successfully.\r\n"},
        {{"QProxy", "start"}, false, {}, 0, "Service Start Failed. Error code 1056.\r\n"},
        {{"QProxy", "remove"},
         false,
         {},
         0,
         "Service Stopped Successfully.\r\nService Deletion Successful.\r\n"},
        {{"QProxy", "-"}, true, {kPath, "-"}, 7, kHint},
        {{"relative\\QProxy", "installer"}, true, {kPath, "installer"}, 7, kHint},
        {{"QProxy", "install", "-t", "554"}, true, {kPath, "install", "-t", "554"}, 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        HostRun r = runHost(c.words, installed);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(proxyRan, c.proxyRuns);
        EXPECT_EQ(proxyArgs, c.proxyArgs);
        // Only the beginning is compared, so an empty outputStart accepts whatever was printed;
        // the next check still rules out the hint when the proxy did not run.
        EXPECT_EQ(r.scm.output.substr(0, c.outputStart.size()), c.outputStart) << r.scm.output;
        if (!c.proxyRuns) {
            EXPECT_EQ(r.scm.output.find("You can run"), std::string::npos);
        }
        // The dispatcher is tried only when the program name stands alone. The fake refuses it,
        // yet the expected status is still 0 and the proxy does not run.
        EXPECT_EQ(r.scm.dispatcherRan, c.words.size() == 1);
    }
}

TEST(ServiceHost, InstallRegistersTheQuotedModulePathAndRemovesTheOldService)
{
    FakeServicePlatform scm;
    // The old service is running, so installing has to stop it before deleting it, and both steps
    // leave a line in the output.
    scm.services["QuorvelOldQProxy"] = {"old", "C:\\old\\OldQProxy.exe", true};
    scm.files[kCfg] = " C:\\x -t 8554";
    ServiceInstall(scm);

    ASSERT_EQ(scm.services.count("QuorvelProxy"), 1u);
    // The service manager takes this as a command line, so a path with spaces needs the quotes to
    // be read as one program name.
    EXPECT_EQ(scm.services["QuorvelProxy"].imagePath, "\"C:\\Program Files\\Quorvel\\QProxy.exe\"");
    EXPECT_EQ(scm.services["QuorvelProxy"].displayName, "Quorvel Proxy");
    EXPECT_EQ(scm.services.count("QuorvelOldQProxy"), 0u);
    // Comparing the whole text also fixes the order: the old service goes first, then the new one
    // is created. The configuration line ends in a bare line feed, unlike the others.
    EXPECT_EQ(scm.output, "Old Service Stopped Successfully.\r\n"
                          "Old OldQProxy Service Deletion Successful.\r\n"
                          "installing as: C:\\Program Files\\Quorvel\\QProxy.exe\r\n"
                          "Using existing config file C:\\Program Files\\Quorvel\\QProxy.cfg\n"
                          "Service Installation Successful.\r\n");

    // Installed once already: the old service's failures say nothing, the new one's does.
    scm.output.clear();
    // The old service is gone now and its 1060 stays silent, whereas creating the existing new
    // service gives 1073. The configuration is handled before that failure, so its line appears
    // again.
    ServiceInstall(scm);
    EXPECT_EQ(scm.output, "installing as: C:\\Program Files\\Quorvel\\QProxy.exe\r\n"
                          "Using existing config file C:\\Program Files\\Quorvel\\QProxy.cfg\n"
                          "Service Installation failed with code 1073\r\n");
}

TEST(ServiceHost, InstallConfigurationCases)
{
    // The cases follow the order of preference: an existing configuration wins over an old one, an
    // old one over the default. With both files present, " keep -t 1" must survive.
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;
        std::string cfgAfter;
        std::string line;
    } cases[] = {
        {"existing file kept",
         {{kCfg, " keep -t 1"}, {kOldCfg, " old"}},
         " keep -t 1",
         "Using existing config file " + kCfg + "\n"},
        {"old file copied",
         {{kOldCfg, " old -w 81"}},
         " old -w 81",
         "Copying old OldQProxy config file to " + kCfg + "\n"},
        {"default written", {}, " " + kPath + " -w 80 -t 554", "Creating default config file QProxy.cfg\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServicePlatform scm;
        scm.files = c.before;
        ServiceInstall(scm);
        // If no file was written, operator[] adds an empty string, which differs from each
        // expected content, so the check fails as it should.
        EXPECT_EQ(scm.files[kCfg], c.cfgAfter);
        EXPECT_NE(scm.output.find(c.line), std::string::npos) << scm.output;
        // The old configuration must be copied, not moved or rewritten.
        if (c.before.count(kOldCfg)) {
            EXPECT_EQ(scm.files[kOldCfg], c.before.at(kOldCfg)) << "old file untouched";
        }
    }
}

TEST(ServiceHost, CommandOutcomesCarryTheSystemErrorCode)
{
    // Error 5 comes from the manager and hits even an installed, running service. "remove" goes on
    // to the deletion when the stop fails, so a missing service gives two lines with 1060.
    struct Case {
        const char* word;
        bool installed, running;
        int managerError;
        std::string output;
    } cases[] = {
        {"start", true, false, 0, "Service Started Successfully.\r\n"},
        {"start", false, false, 0, "Could not open service. Error code 1060.\r\n"},
        {"start", true, true, 0, "Service Start Failed. Error code 1056.\r\n"},
        {"stop", true, true, 0, "Service Stopped Successfully.\r\n"},
        {"stop", true, false, 0, "Service Stop Failed. Error code 1062.\r\n"},
        {"stop", true, true, 5, "Could not open service. Error code 5.\r\n"},
        {"remove", true, true, 0, "Service Stopped Successfully.\r\nService Deletion Successful.\r\n"},
        {"remove", false, false, 0,
         "Could not open service. Error code 1060.\r\nService Deletion Failed. Error code 1060\r\n"},
        {"remove", true, false, 5,
         "Could not open service. Error code 5.\r\nService Deletion Failed. Error code 5\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " -> " + c.output);
        FakeServicePlatform scm;
        if (c.installed) scm.services["QuorvelProxy"] = {"Quorvel Proxy", "x", c.running};
        scm.openManagerError = c.managerError;
        // The return value says only that the word was a command. It is true even when the command
        // failed; the outcome shows in the printed text alone.
        EXPECT_TRUE(RunServiceCommand(c.word, scm));
        EXPECT_EQ(scm.output, c.output);
    }
    FakeServicePlatform scm;
    // The whole word must match, so neither a longer word nor an empty one is taken for a command,
    // and nothing is printed for them.
    EXPECT_FALSE(RunServiceCommand("installx", scm));
    EXPECT_FALSE(RunServiceCommand("", scm));
    EXPECT_TRUE(scm.output.empty());
}

TEST(ServiceHost, PathHelpers)
{
    EXPECT_EQ(QuotedImagePath("C:\\Program Files\\Q\\QProxy.exe"), "\"C:\\Program Files\\Q\\QProxy.exe\"");
    // The folder comes back without its trailing backslash, so callers have to add one before a
    // file name.
    EXPECT_EQ(PathFolder("C:\\a b\\QProxy.exe"), "C:\\a b");
    EXPECT_EQ(PathFileName("C:\\a b\\QProxy.exe"), "QProxy.exe");
    // Without a folder in front, the whole string is the file name.
    EXPECT_EQ(PathFileName("QProxy.exe"), "QProxy.exe");
}

// ---- The running service ------------------------------------------------------------

namespace {

// The proxy function receives only argc and argv, so the test hands it the status object through
// this pointer. It refers to a local of the loop body and may be used only while that round runs.
ServiceStatus* currentStatus = nullptr;
int shutdownCalls = 0;
void countingShutdown()
{
    ++shutdownCalls;
}

// A proxy that starts two listeners, is stopped twice, and has a third listener
// come up late, after the stop: it returns the value given in proxyResult.
int proxyResult = 0;
// Plays the whole life of the service in one thread, so the order of the status reports is fixed
// and can be compared exactly.
int stoppedProxy(int argc, char** argv)
{
    proxyArgs.assign(argv, argv + argc);
    // The first listener turns START_PENDING into RUNNING; the second must not add a report of its
    // own.
    ReportListening();                                          // main port
    ReportListening();                                          // a web port
    HandleServiceControl(4, *currentStatus, countingShutdown);  // interrogate
    HandleServiceControl(svc::CONTROL_STOP, *currentStatus, countingShutdown);
    // A second stop request is reported again but must not start another shutdown, so
    // countingShutdown() is expected to run once for the two.
    HandleServiceControl(svc::CONTROL_SHUTDOWN, *currentStatus, countingShutdown);
    // A listener that comes up this late must not bring the service back to RUNNING after
    // STOP_PENDING.
    ReportListening();
    return proxyResult;
}

std::vector<uint32_t> states(const FakeServicePlatform& scm)
{
    std::vector<uint32_t> s;
    for (const auto& r : scm.reports) s.push_back(r.currentState);
    return s;
}

}  // namespace

TEST(ServiceHost, StatusTransitionsAndExitCodes)
{
    // Win32 code 1066 says that the real error is in the service-specific field. A result of 3 is
    // therefore reported as 1066 with 3 beside it, while a result of 0 leaves both at zero.
    struct Case {
        int result;
        uint32_t win32ExitCode;
        uint32_t specificExitCode;
    } cases[] = {{0, 0, 0}, {1, 1066, 1}, {3, 1066, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        LogCapture log(LogUnit::LOG_INFO);
        FakeServicePlatform scm;
        ServiceStatus status(scm);
        // Has to be set before RunServiceMain(), which calls stoppedProxy() and so uses the
        // pointer. The counter and the result are set anew too, as they are globals shared by the
        // rounds.
        currentStatus = &status;
        shutdownCalls = 0;
        proxyResult = c.result;
        // The proxy's own result is passed back unchanged; the translation to 1066 applies only to
        // the status report.
        EXPECT_EQ(RunServiceMain(scm, status, stoppedProxy), c.result);

        EXPECT_EQ(proxyArgs, std::vector<std::string>{kPath}) << "no options: the configuration file decides";
        using namespace svc;
        // interrogate re-reports RUNNING; the second stop control re-reports STOP_PENDING
        EXPECT_EQ(states(scm), (std::vector<uint32_t>{START_PENDING, RUNNING, RUNNING, STOP_PENDING,
                                                      STOP_PENDING, STOPPED}));
        EXPECT_EQ(shutdownCalls, 1);
        for (const auto& r : scm.reports) {
            EXPECT_EQ(r.serviceType, 0x30u);
            EXPECT_EQ(r.controlsAccepted, ACCEPT_STOP | ACCEPT_SHUTDOWN);
            // Only the pending states promise further progress, so only they carry a wait hint and
            // a checkpoint; in RUNNING and STOPPED both must be zero.
            const bool pending = r.currentState == START_PENDING || r.currentState == STOP_PENDING;
            EXPECT_EQ(r.waitHint > 0, pending);
            EXPECT_EQ(r.checkPoint > 0, pending);
        }
        // Reports 3 and 4 are the two STOP_PENDING entries in the sequence checked above. A rising
        // checkpoint tells the manager that the service is still making progress.
        EXPECT_LT(scm.reports[3].checkPoint, scm.reports[4].checkPoint) << "checkpoints rise while stopping";
        // While the stop is under way no error is reported yet; the exit code appears in the final
        // STOPPED report.
        EXPECT_EQ(scm.reports[3].win32ExitCode, 0u);
        EXPECT_EQ(scm.reports.back().win32ExitCode, c.win32ExitCode);
        EXPECT_EQ(scm.reports.back().serviceSpecificExitCode, c.specificExitCode);
        EXPECT_EQ(serviceListening, nullptr) << "the hook ends with the service";

        const std::string text = log.read();
        EXPECT_NE(text.find("SRVC INFO Service STOP Requested.\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Service SHUTDOWN Requested.\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Indicating SERVICE_RUNNING\r\n"), std::string::npos) << text;
    }
}

TEST(ServiceHost, FailedHandlerRegistrationRunsNothing)
{
    LogCapture log(LogUnit::LOG_ERR);
    FakeServicePlatform scm;
    scm.handlerRegisters = false;
    ServiceStatus status(scm);
    // The flag is a global that earlier tests may have set, and this test does not go through
    // runHost(), which would clear it.
    proxyRan = false;
    // The -1 comes from the host itself, since recordingProxy() would have returned 7. No status
    // may be reported either, so the list of reports stays empty.
    EXPECT_EQ(RunServiceMain(scm, status, recordingProxy), -1);
    EXPECT_FALSE(proxyRan);
    EXPECT_TRUE(scm.reports.empty());
    EXPECT_NE(log.read().find("Failed to register ServiceCtrlHandler\r\n"), std::string::npos);
}

TEST(ServiceHost, StopBeforeRunningIsNeverFollowedByRunning)
{
    FakeServicePlatform scm;
    ServiceStatus status(scm);
    // Calls the steps directly to get the awkward order: the stop arrives while the service is
    // still starting, and running() comes after it.
    status.startPending();
    HandleServiceControl(svc::CONTROL_STOP, status, countingShutdown);
    status.running();
    status.stopped(0);
    // The late running() leaves no trace: three reports for four calls, going straight from
    // STOP_PENDING to STOPPED.
    EXPECT_EQ(states(scm), (std::vector<uint32_t>{svc::START_PENDING, svc::STOP_PENDING, svc::STOPPED}));
}
