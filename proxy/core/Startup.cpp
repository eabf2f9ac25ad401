// executeMain: the start-up sequence, the main accept loop and the final wait.
#include "core/Startup.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigFile.h"
#include "core/DescriptorLimit.h"
#include "core/FieldCopy.h"
#include "core/FirstRequestWait.h"
#include "core/LogUnit.h"
#include "core/MetricsListener.h"
#include "core/OptionParser.h"
#include "core/ReceiveLoop.h"
#include "core/TcpListener.h"
#include "core/UdpSocket.h"
#include "core/UsageText.h"
#include "session/OnvifDiscovery.h"
#include "upstream/MultiPort.h"
#include "upstream/qrproto.h"
#include "web/CookieManager.h"
#include "web/ShareManager.h"

namespace {

constexpr int kMaxPath = 260;

// First IPv4 address of the host name as "a.b.c.d"; false when it does not resolve.
bool resolveHostAddress(const char* hostName, char* out, size_t outSize)
{
    // On failure out is left untouched, so the caller's default address stays in force.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(hostName, nullptr, &hints, &result);
    if (rc != 0 || !result) {
        logger.lprintf(LogUnit::LOG_ERR, "Host name %s does not resolve: %d\r\n", hostName, rc);
        return false;
    }
    const auto* addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    // The address is stored in network byte order, so reading it byte by byte gives the right
    // order on any processor: C0 A8 01 05 becomes 192.168.1.5.
    const auto* b = reinterpret_cast<const unsigned char*>(&addr->sin_addr.s_addr);
    std::snprintf(out, outSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    freeaddrinfo(result);
    return true;
}

}  // namespace

bool getLocalMacAddress(char* mac, const char* ourAddress)
{
    unsigned char hw[6];
    if (!GetAdapterMac(ourAddress, hw)) return false;
    // Needs 18 bytes in mac: six pairs of digits, five colons and the NUL.
    std::snprintf(mac, 18, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    return true;
}

int executeMain(int argc, char** argv)
{
    QRPROTO_PopulateNames();

    char hostName[33] = "";
    getHostName(hostName, sizeof(hostName));
    copyField(config.defaultServer, hostName);

    IgnoreBrokenPipe();

    const char* programPath = argc > 0 && argv[0] ? argv[0] : "QProxy";
    if (argc == 2) {
        if (std::strcmp(argv[1], "-") != 0) {
            PrintUsage();
            return 0;
        }
        argc = 1;  // "-" runs exactly as without arguments
    }

    logger.SetThreadName("MAIN");
    logger.SetLogPath(programPath);
    logger.lprintf(LogUnit::LOG_INFO, "executeMain started with argc=%d argv[0]=%s\r\n", argc, programPath);

    char cfgPath[kMaxPath + 1];
    char oldCfgPath[kMaxPath + 1];
    std::snprintf(cfgPath, sizeof(cfgPath), "%.248s/QProxy.cfg", logger.logPath);
    std::snprintf(oldCfgPath, sizeof(oldCfgPath), "%.245s/OldQProxy.cfg", logger.logPath);
    if (_chdir(logger.logPath) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "Cannot change directory to %s: %d\r\n", logger.logPath, errno);
    logger.lprintf(LogUnit::LOG_INFO, "Logger path initiated: %s\r\n", logger.logPath);

    // Settings: the command line, else the file an earlier run wrote.
    std::vector<std::string> words;
    bool rewriteConfig = argc > 1;
    if (argc > 1) {
        words.assign(argv, argv + argc);
    } else if (!LoadConfigWords(cfgPath, oldCfgPath, words)) {
        words = {programPath};
        rewriteConfig = true;  // leaves a file holding only the program's path
    }
    logger.lprintf(LogUnit::LOG_INFO, "Program version %s %s (%s %s) starting as:\r\n", PROGRAM_VERSION, "D",
                   __DATE__, __TIME__);
    logger.lprintf(LogUnit::LOG_INFO, "%s\r\n", CommandLineEcho(words).c_str());

    OptionContext options(config);
    options.portRange = [](const char* range, const char* target) { multiPort.Init(range, target, config); };
    ParseOptions(options, words);
    startMP = options.startMP;

    shareMgr.Init(config.shareDir);

    appendField(config.staticCookies, "; ");
    SplitDefaultServer(config);
    CompleteSlots(config);

    if (rewriteConfig) SaveConfigFile(cfgPath, words);

    OnvifSEM.init(
        config.maxOnvifServerConnections > 0 ? static_cast<unsigned>(config.maxOnvifServerConnections) : 0u);

    logger.lprintf(LogUnit::LOG_INFO, serviceListening ? "This program runs as a service:\r\n"
                                                       : "This program has no local interface:\r\n");
    logger.lprintf(LogUnit::LOG_INFO, "Use \"telnet %s %s\" for admin & logging\r\n", hostName,
                   config.rtspPort);
    logger.outputs &= ~LogUnit::OUT_STDOUT;

    // PTZMapCS, TunMapCS and winsockCS are valid from process start.
    cookieMgr = new CookieManager(config.maxHttpSessions);  // lives until the process ends

    char hostAddress[20] = "127.0.0.1";
    setTimerResolution1ms();
    {
        CriticalSectionGuard guard(winsockCS);
        if (const int rc = socketLibraryStart(); rc != 0) {
            logger.lprintf(LogUnit::LOG_ERR, "WSAStartup failed: %d\r\n", rc);
            return 1;
        }
        resolveHostAddress(hostName, hostAddress, sizeof(hostAddress));
        if (std::strcmp(config.ourAddress, "localhost") == 0) copyField(config.ourAddress, hostAddress);
        if (!config.mpLocalAddress[0]) copyField(config.mpLocalAddress, hostAddress);
    }
    if (!config.macFixed) getLocalMacAddress(config.macAddress, config.ourAddress);
    logger.lprintf(LogUnit::LOG_INFO, "WSAStartup success for host addr %s on adaptor %s\r\n", hostAddress,
                   config.macAddress);

    if (startMP) multiPort.Start();
    StartMetricsListener();

    // Every connection holds a descriptor: take all the system allows.
    RaiseDescriptorLimit();
    StartFirstRequestWait();

    // Listener threads, in this order: the UDP listener, the WS-Discovery
    // responder, then one web listener per web-port slot.
    if (_beginthread(UDP_Listener, 0, nullptr) == BEGINTHREAD_FAILED)
        logger.lprintf(LogUnit::LOG_ERR, "UDP listener thread could not be started\r\n");
    if (_beginthread(BCAST_Listener, 0, nullptr) == 0)
        logger.lprintf(LogUnit::LOG_ERR, "Discovery responder thread could not be started\r\n");
    for (intptr_t slot = 0; slot < config.webPortCount && slot < MAX_PORT_SLOTS; ++slot) {
        // The main listener serves a slot on its own port.
        if (std::strcmp(config.webPorts[slot], config.rtspPort) == 0) continue;
        if (_beginthread(TCP2_Listener, 0, reinterpret_cast<void*>(slot)) == BEGINTHREAD_FAILED)
            logger.lprintf(LogUnit::LOG_ERR, "Port %s listener thread could not be started\r\n",
                           config.webPorts[slot]);
    }

    const SOCKET listenSocket =
        OpenTcpListener(config.rtspPort, ListenerLabels{"", "Main", "executeMain", 681});
    if (listenSocket == INVALID_SOCKET) return 1;
    ReportListening();
    RunAcceptLoop(listenSocket, RTSP_Listener);

    logger.ClearThreadName();
    const int remaining = WaitForConnectionsAndThreads();
    logger.lprintf(LogUnit::LOG_INFO, "Program Terminated.\r\n");
    // The global locks stay valid: abandoned threads may still use them
    // until the process ends.
    return remaining;
}
