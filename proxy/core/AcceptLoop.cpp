// Several threads wait in accept() on a listener, and the one the kernel wakes for a
// connection serves it: the connection reaches its thread without a second wake-up on the
// way, which a hand-over from one accepting thread would cost every connection. While a
// thread serves, the others accept. The last thread waiting never serves: it gives the
// connection a thread of its own and goes on accepting, and that thread joins the
// acceptors once its connection has ended, so that the group grows to what the load needs.
// A thread beyond one that has waited a quiet spell ends. The thread that runs the loop
// only waits for the shutdown, which must not wait for a connection it serves.
#include <sys/epoll.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/AcceptLoop.h"
#include "core/Config.h"
#include "core/ConnectionAdmission.h"
#include "core/FirstRequestWait.h"
#include "core/LogUnit.h"
#include "core/NextRequestWait.h"
#include "core/Startup.h"
#include "core/TcpListener.h"

namespace {

constexpr int WAITING_MAX = 4;    // threads that go back to accept() after serving
constexpr int QUIET_SECONDS = 2;  // accept() gives up after this long; a thread beyond one then ends
constexpr int SHUTDOWN_WAIT_MS = 2000;
// Clients that write once the connection is up send their request a few tens of microseconds
// after accept() returned: worth waiting for here rather than through the waiting room.
constexpr int REQUEST_WAIT_MS = 1;

std::atomic<int> listenerThreads{0};

bool requestWithin(SOCKET client, int ms)
{
    return !NothingArrived(client, ms) && FirstRequestArrived(client);
}

class AcceptGroup : public std::enable_shared_from_this<AcceptGroup> {
public:
    AcceptGroup(SOCKET listenSocket, void (*connectionThread)(void*))
        : listen_(listenSocket), serve_(connectionThread)
    {
    }
    // The last thread of the group to leave closes the listening socket: until then one may
    // still call accept() on it, and a closed descriptor's number can be reused at once.
    ~AcceptGroup()
    {
        if (UnregisterShutdownSocket(listen_)) closesocket(listen_);
    }
    // One more thread waiting in accept(); false when it could not be started.
    bool addWaiting();
    // Until quit; then until the threads blocked in accept() have left (bounded).
    void waitForShutdown();

private:
    struct Start {
        std::shared_ptr<AcceptGroup> group;
        SOCKET client;  // INVALID_SOCKET: accept at once
        uint32_t peer;
    };
    static void threadEntry(void* start);
    // With this thread counted in waiting_.
    void acceptLoop();
    // After serving: true when this thread is to wait in accept() again (and is counted).
    bool rejoin();
    // A thread of its own for client, which joins the group after it.
    void handOver(SOCKET client, uint32_t peer);

    SOCKET listen_;
    void (*serve_)(void*);
    std::atomic<int> waiting_{0};  // threads in accept() or about to call it
    std::atomic<int> threads_{0};  // threads in the group: waiting or serving what they took
    std::mutex reserveLock_;
    DescriptorReserve reserve_;
};

bool AcceptGroup::addWaiting()
{
    ++waiting_;
    ++threads_;
    auto* start = new Start{shared_from_this(), INVALID_SOCKET, 0};
    if (_beginthread(threadEntry, 0, start) != BEGINTHREAD_FAILED) return true;
    delete start;
    --threads_;
    --waiting_;
    return false;
}

void AcceptGroup::handOver(SOCKET client, uint32_t peer)
{
    ++threads_;
    auto* start = new Start{shared_from_this(), client, peer};
    if (_beginthread(threadEntry, 0, start) != BEGINTHREAD_FAILED) return;
    delete start;
    --threads_;
    logger.lprintf(LogUnit::LOG_ERR, "s%5d receive thread could not be started\r\n",
                   static_cast<int>(client));
    closeSocketOnly(client);
    addressCounter().remove(peer);
}

void AcceptGroup::threadEntry(void* p)
{
    const std::unique_ptr<Start> start(static_cast<Start*>(p));
    const std::shared_ptr<AcceptGroup> group = std::move(start->group);
    ++listenerThreads;
    bool accepting = true;
    if (start->client != INVALID_SOCKET) {
        ServeAdmittedConnection(start->client, start->peer, group->serve_);
        accepting = group->rejoin();
    }
    if (accepting) group->acceptLoop();
    --group->threads_;
    --listenerThreads;
}

bool AcceptGroup::rejoin()
{
    if (quit || waiting_ >= WAITING_MAX) return false;
    ++waiting_;
    return true;
}

void AcceptGroup::acceptLoop()
{
    for (;;) {
        if (quit) {
            --waiting_;
            return;
        }
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const SOCKET client = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        const int others = --waiting_;  // threads still waiting besides this one
        if (client == INVALID_SOCKET) {
            const int err = WSAGetLastError();
            if (quit) return;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                if (others > 0) {
                    EndThreadOnReturn();  // nothing to do for a while: end instead of parking
                    return;
                }
            } else {
                std::lock_guard guard(reserveLock_);
                HandleAcceptFailure(listen_, err, reserve_);
            }
            ++waiting_;
            continue;
        }
        uint32_t address = 0;
        const bool admitted = AdmitConnection(client, peer, address);
        // The last thread waiting goes straight back to accept(): a flood of idle connections
        // is never slowed down by this wait.
        if (admitted && !FirstRequestArrived(client) &&
            !(others > 0 && requestWithin(client, REQUEST_WAIT_MS))) {
            WaitForFirstRequest(client, address, serve_);
        } else if (admitted && others == 0) {
            handOver(client, address);
        } else if (admitted) {
            ServeAdmittedConnection(client, address, serve_);
            if (!rejoin()) return;
            continue;
        }
        ++waiting_;
    }
}

void AcceptGroup::waitForShutdown()
{
    // Only the shutdown's hang-up is asked for: connections arriving wake the acceptors, not this.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLHUP;
    const bool polled = ep >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev) == 0;
    while (!quit) {
        if (polled) {
            epoll_event got{};
            epoll_wait(ep, &got, 1, 1000);
        } else {
            Sleep(100);
        }
        // No thread left (none could be started when one was needed): start one again.
        if (!quit && threads_ == 0) addWaiting();
    }
    if (ep >= 0) closeSocketOnly(ep);
    for (int waited = 0; waited < SHUTDOWN_WAIT_MS && waiting_ > 0; waited += 10) Sleep(10);
}

}  // namespace

void RunAcceptLoop(SOCKET listenSocket, void (*connectionThread)(void*))
{
    // RTSPShutdown shuts this socket down: every accept() on it then fails and sees quit.
    RegisterShutdownSocket(listenSocket);
    if (setSocketRecvTimeout(listenSocket, QUIET_SECONDS) != 0)
        logger.lprintf(LogUnit::LOG_ERR, "Unable to set the accept timeout. Error %d\r\n", WSAGetLastError());
    const auto group = std::make_shared<AcceptGroup>(listenSocket, connectionThread);
    if (!group->addWaiting()) logger.lprintf(LogUnit::LOG_ERR, "Accepting thread could not be started\r\n");
    group->waitForShutdown();
}

int ListenerThreads()
{
    return listenerThreads;
}
