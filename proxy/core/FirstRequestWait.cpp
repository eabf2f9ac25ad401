#include "core/FirstRequestWait.h"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Config.h"
#include "core/ConnectionAdmission.h"
#include "core/Deadline.h"
#include "core/LogUnit.h"

namespace {

using Clock = std::chrono::steady_clock;

// More than the receive loop's header limit with room for carriage returns; a connection
// that has sent this much gets its thread whatever it is.
constexpr int PEEK_ROOM = 4096;
constexpr int POLL_MS = 500;  // also how soon quit is noticed

// The receive loop's timeout for a new connection, in seconds (0: none).
int receiveTimeout()
{
    return config.socketExpirySeconds * 3 / 2;
}

class WaitingRoom {
public:
    void add(SOCKET client, uint32_t peer, void (*connectionThread)(void*));
    // The first request is there (or more than it may take); peeked gets what the peek returned.
    static bool requestArrived(SOCKET client, ssize_t* peeked = nullptr);
    int size()
    {
        std::lock_guard guard(lock_);
        return static_cast<int>(waiting_.size());
    }

private:
    struct Entry {
        Clock::time_point deadline;     // of the first request
        Clock::time_point silentUntil;  // the receive timeout, restarted by each arrival
        uint32_t peer;
        void (*connectionThread)(void*);
        uint64_t serial;  // tells a connection from a later one on the same descriptor
    };
    static void threadEntry(void* self) { static_cast<WaitingRoom*>(self)->run(); }
    bool start();
    void run();
    // With lock_ held: what the connection's new bytes (or its end) mean; a connection whose
    // request is there goes to ready, to get its thread once lock_ is released.
    void examine(int fd, uint32_t events, std::vector<std::pair<int, Entry>>& ready);
    void sweep(Clock::time_point now);
    void closeAll();
    // Into the poll set; false when it cannot go there.
    bool wait(SOCKET client, const Entry& e);
    // With lock_ held: closes the connection that has waited longest, to make room.
    bool evictOldest();
    // With lock_ held: out of the poll set and the table.
    Entry release(int fd);
    static void startThread(int fd, const Entry& e);
    static void drop(int fd, const Entry& e);

    std::mutex lock_;
    std::once_flag started_;
    int epoll_ = -1;
    bool running_ = false;
    std::unordered_map<int, Entry> waiting_;
    std::deque<std::pair<int, uint64_t>> order_;  // arrivals, oldest first; entries gone are skipped
    uint64_t nextSerial_ = 0;
    LogThrottle evictedLog_;
    LogThrottle overdueLog_;
};

void WaitingRoom::startThread(int fd, const Entry& e)
{
    if (StartAdmittedConnection(fd, e.peer, e.connectionThread)) return;
    logger.lprintf(LogUnit::LOG_ERR, "s%5d receive thread could not be started\r\n", fd);
    closeSocketOnly(fd);
}

void WaitingRoom::drop(int fd, const Entry& e)
{
    closeSocketOnly(fd);
    addressCounter().remove(e.peer);
}

bool WaitingRoom::start()
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    if (_beginthread(threadEntry, 0, this) == BEGINTHREAD_FAILED) {
        closeSocketOnly(epoll_);
        epoll_ = -1;
        return false;
    }
    return true;
}

void WaitingRoom::add(SOCKET client, uint32_t peer, void (*connectionThread)(void*))
{
    std::call_once(started_, [this] { running_ = start(); });
    const Entry e{DeadlineAfter(admissionSettings().firstRequestSeconds), DeadlineAfter(receiveTimeout()),
                  peer, connectionThread, 0};
    // Most clients send their request with the connection: it then needs no waiting at all.
    if (!running_ || quit || requestArrived(client) || !wait(client, e)) startThread(client, e);
}

bool WaitingRoom::requestArrived(SOCKET client, ssize_t* peeked)
{
    char peek[PEEK_ROOM];
    const ssize_t got = ::recv(client, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (peeked) *peeked = got;
    return got > 0 &&
           (got == PEEK_ROOM || FirstRequestReady(std::string_view(peek, static_cast<size_t>(got))));
}

bool WaitingRoom::wait(SOCKET client, const Entry& e)
{
    int evicted = 0;
    {
        std::lock_guard guard(lock_);
        // Waiting connections must leave descriptors to the ones being served: past the bound
        // the one waiting longest gives way, so that a flood cannot shut newcomers out.
        while (static_cast<int>(waiting_.size()) >= admissionSettings().maxWaiting && evictOldest())
            ++evicted;
        auto& entry = waiting_[client] = e;
        entry.serial = ++nextSerial_;
        order_.emplace_back(client, entry.serial);
        // Edge-triggered: peeked bytes stay in the socket, each arrival reports once.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = client;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, client, &ev) != 0) {
            waiting_.erase(client);
            return false;
        }
    }
    if (evicted > 0) {
        if (const int n = evictedLog_.event(evicted); n > 0)
            logger.lprintf(LogUnit::LOG_INFO, "%d waiting connection(s) closed to make room for new ones\r\n",
                           n);
    }
    return true;
}

bool WaitingRoom::evictOldest()
{
    while (!order_.empty()) {
        const auto [fd, serial] = order_.front();
        order_.pop_front();
        const auto it = waiting_.find(fd);
        if (it != waiting_.end() && it->second.serial == serial) {
            drop(fd, release(fd));
            return true;
        }
    }
    return false;
}

WaitingRoom::Entry WaitingRoom::release(int fd)
{
    const auto it = waiting_.find(fd);
    const Entry e = it->second;
    waiting_.erase(it);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return e;
}

void WaitingRoom::examine(int fd, uint32_t events, std::vector<std::pair<int, Entry>>& ready)
{
    const auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    it->second.silentUntil = DeadlineAfter(receiveTimeout());
    ssize_t got = 0;
    if (requestArrived(fd, &got)) {
        ready.emplace_back(fd, release(fd));
        return;
    }
    const bool pending = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    // Closed, broken, or half-closed with an incomplete request: the loop would close it too.
    if (got == 0 || (got < 0 && !pending) || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        drop(fd, release(fd));
}

void WaitingRoom::sweep(Clock::time_point now)
{
    int overdue = 0;
    std::vector<int> silent;
    {
        std::lock_guard guard(lock_);
        std::vector<int> expired;
        for (const auto& [fd, e] : waiting_) {
            if (e.deadline <= now)
                expired.push_back(fd);
            else if (e.silentUntil <= now)
                silent.push_back(fd);
        }
        for (const int fd : expired) drop(fd, release(fd));
        for (const int fd : silent) drop(fd, release(fd));
        overdue = static_cast<int>(expired.size());
        if (order_.size() > 2 * waiting_.size() + 1024)
            std::erase_if(order_, [this](const auto& o) {
                const auto it = waiting_.find(o.first);
                return it == waiting_.end() || it->second.serial != o.second;
            });
    }
    // The receive timeout ends a connection as the receive loop would, with its line.
    for (const int fd : silent)
        logger.lprintf(LogUnit::LOG_INFO, "s%5d Socket timeout %ds\r\n", fd, receiveTimeout());
    if (overdue == 0) return;
    if (const int report = overdueLog_.event(overdue, now); report > 0)
        logger.lprintf(LogUnit::LOG_INFO, "%d connection(s) closed without a complete request within %ds\r\n",
                       report, admissionSettings().firstRequestSeconds);
}

void WaitingRoom::closeAll()
{
    std::lock_guard guard(lock_);
    for (const auto& [fd, e] : waiting_) drop(fd, e);
    waiting_.clear();
}

void WaitingRoom::run()
{
    logger.SetThreadName("WAIT");
    epoll_event events[256];
    std::vector<std::pair<int, Entry>> ready;
    auto nextSweep = Clock::now();
    while (!quit) {
        const int n = epoll_wait(epoll_, events, 256, POLL_MS);
        {
            std::lock_guard guard(lock_);
            for (int i = 0; i < n; ++i) examine(events[i].data.fd, events[i].events, ready);
        }
        // Started outside the lock: the accept loop adds connections meanwhile.
        for (const auto& [fd, e] : ready) startThread(fd, e);
        ready.clear();
        if (const auto now = Clock::now(); now >= nextSweep) {
            sweep(now);
            nextSweep = now + std::chrono::seconds(1);
        }
    }
    closeAll();
    logger.ClearThreadName();
}

WaitingRoom& room()
{
    static WaitingRoom* r = new WaitingRoom;  // its thread may outlive static destruction
    return *r;
}

}  // namespace

bool FirstRequestArrived(SOCKET client)
{
    return WaitingRoom::requestArrived(client);
}

void StartFirstRequestWait()
{
    room();
}

void WaitForFirstRequest(SOCKET client, uint32_t peer, void (*connectionThread)(void*))
{
    room().add(client, peer, connectionThread);
}

int ConnectionsWaitingForFirstRequest()
{
    return room().size();
}
