#include "core/TcpListener.h"

#include <cstdint>
#include <cstdio>

#include "core/AcceptLoop.h"
#include "core/Config.h"
#include "core/ConnectionAdmission.h"
#include "core/DescriptorLimit.h"
#include "core/LogUnit.h"
#include "core/ReceiveLoop.h"
#include "core/Startup.h"

// Returns a socket that is already listening, or INVALID_SOCKET after logging the reason. On each
// failure path the address list and the socket are released, so the caller has nothing to clean
// up.
SOCKET OpenTcpListener(const char* port, const ListenerLabels& labels)
{
    CriticalSectionGuard guard(winsockCS);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With a null host name this yields the wildcard address, so connections on all local IPv4
    // addresses are accepted.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(nullptr, port, &hints, &result);
    if (rc != 0) {
        logger.lprintf(LogUnit::LOG_ERR, "%sgetaddrinfo failed: %d\r\n", labels.prefix, rc);
        return INVALID_SOCKET;
    }

    const SOCKET s = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (s == INVALID_SOCKET) {
        logger.lprintf(LogUnit::LOG_ERR, "%sError at socket(): %ld\r\n", labels.prefix,
                       static_cast<long>(WSAGetLastError()));
        freeaddrinfo(result);
        return INVALID_SOCKET;
    }
    // Has to come before bind to have an effect on it. A failure is only logged, as bind may still
    // succeed.
    if (setSocketReuseAddr(s) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "%sSocket Opt failed in %s at line %d code %d\r\n", labels.prefix,
                       labels.function, labels.line, WSAGetLastError());

    if (bind(s, result->ai_addr, result->ai_addrlen) == SOCKET_ERROR) {
        // Logged before the clean-up calls, which could change the last error.
        logger.lprintf(LogUnit::LOG_ERR, "%s%s bind failed: %d\r\n", labels.prefix, labels.bindWho,
                       WSAGetLastError());
        freeaddrinfo(result);
        closesocket(s);
        return INVALID_SOCKET;
    }
    freeaddrinfo(result);

    if (listen(s, LISTEN_BACKLOG) == SOCKET_ERROR) {
        logger.lprintf(LogUnit::LOG_ERR, "%sListen failed with error: %ld\r\n", labels.prefix,
                       static_cast<long>(WSAGetLastError()));
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

namespace {

// Floods of accept failures and refusals are logged at most once every 10 s each.
LogThrottle acceptFailureLog, shedLog, refusedLog;

}  // namespace

void HandleAcceptFailure(SOCKET listenSocket, int err, DescriptorReserve& reserve)
{
    if (acceptFailureLog.event() > 0) logger.lprintf(LogUnit::LOG_ERR, "accept failed: %d\r\n", err);
    if (!socketErrorIsShortage(err)) return;
    if (reserve.acceptAndClose(listenSocket)) {
        if (const int n = shedLog.event(); n > 0)
            logger.lprintf(LogUnit::LOG_ERR, "Out of descriptors: %d connection(s) closed at once\r\n", n);
        return;
    }
    // Out of descriptors or memory with nothing to shed: pause instead of spinning.
    Sleep(100);
}

bool AdmitConnection(SOCKET client, const sockaddr_in& peer, uint32_t& address)
{
    address = ntohl(peer.sin_addr.s_addr);
    if (addressCounter().tryAdd(address)) return true;
    closeSocketOnly(client);
    if (const int n = refusedLog.event(); n > 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        logger.lprintf(
            LogUnit::LOG_ERR,
            "%d connection(s) refused over the limit of %d open from one address (last from %s)\r\n", n,
            admissionSettings().maxPerAddress, text);
    }
    return false;
}

// Polls up to 20 times at 100 ms, so it gives up after about two seconds. The result counts open
// connections only; remaining threads are logged but not returned.
int WaitForConnectionsAndThreads()
{
    for (int step = 0; step < 20 && (connections > 0 || logger.CountThreads() > 0); ++step) Sleep(100);
    const long open = connections;
    const int threads = logger.CountThreads();
    if (open > 0 || threads > 0) {
        logger.lprintf(LogUnit::LOG_INFO, "Abandoning with %d connections & %d threads remaining.\r\n",
                       static_cast<int>(open), threads);
        logger.ShowThreads();
    } else {
        logger.lprintf(LogUnit::LOG_INFO, "All connections & threads closed successfully.\r\n");
    }
    return static_cast<int>(open);
}

void TCP2_Listener(void* slotIndex)
{
    logger.SetThreadName("HTPL");
    const intptr_t slot = reinterpret_cast<intptr_t>(slotIndex);
    // An index outside the slots gives an empty port text instead of a read past the array.
    const char* port = (slot >= 0 && slot < MAX_PORT_SLOTS) ? config.webPorts[slot] : "";

    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "Port %s ", port);
    const SOCKET listenSocket = OpenTcpListener(port, ListenerLabels{prefix, "TCP2", "TCP2_Listener", 813});
    if (listenSocket == INVALID_SOCKET) {
        logger.ClearThreadName();
        return;
    }
    logger.lprintf(LogUnit::LOG_INFO, "Port %s accepting connections\r\n", port);
    ReportListening();

    RunAcceptLoop(listenSocket, HTTP_Listener);

    logger.ClearThreadName();
    // Runs after the listening socket is done with, so this loop adds no new connections during
    // the wait.
    WaitForConnectionsAndThreads();
    logger.lprintf(LogUnit::LOG_INFO, "TCP2 Thread Terminated.\r\n");
    logger.ClearThreadName();  // logging named this thread again
}
