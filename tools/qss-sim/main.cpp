// qss-sim: a stand-in streaming server that speaks QRPLAY, for tests, benchmarks and demos.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "Link.h"
#include "SimConfig.h"
#include "SimServer.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(qsim::usageText().c_str(), stdout);
            return 0;
        }
    qsim::SimConfig cfg;
    std::string error;
    if (!qsim::parseCommandLine(argc, argv, cfg, error)) {
        std::fprintf(stderr, "qss-sim: %s\n%s", error.c_str(), qsim::usageText().c_str());
        return 2;
    }
    if (cfg.users.empty()) qsim::simLog("no users configured: every AUTHENTICATE will be refused");

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qsim::SimServer server(cfg);
    if (!server.start(error)) {
        std::fprintf(stderr, "qss-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s:%d\n", server.address().c_str(), server.port());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    qsim::simLog("signal %d, stopping", sig);
    server.stop();
    return 0;
}
