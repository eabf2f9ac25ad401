// Windows: one thread accepts and starts a thread for every connection.
#include <atomic>

#include "core/AcceptLoop.h"
#include "core/Config.h"
#include "core/FirstRequestWait.h"
#include "core/Startup.h"
#include "core/TcpListener.h"

namespace {

std::atomic<int> accepting{0};

}  // namespace

void RunAcceptLoop(SOCKET listenSocket, void (*connectionThread)(void*))
{
    // accept() only looks at quit when it fails: RTSPShutdown closes this socket to make it fail.
    RegisterShutdownSocket(listenSocket);
    ++accepting;
    DescriptorReserve reserve;
    for (;;) {
        if (quit) break;
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const SOCKET client =
            accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        if (client == INVALID_SOCKET) {
            const int err = WSAGetLastError();
            if (quit) break;
            HandleAcceptFailure(listenSocket, err, reserve);
            continue;
        }
        uint32_t address = 0;
        if (AdmitConnection(client, peer, address)) WaitForFirstRequest(client, address, connectionThread);
    }
    --accepting;
    if (UnregisterShutdownSocket(listenSocket)) closesocket(listenSocket);
}

int ListenerThreads()
{
    return accepting;
}
