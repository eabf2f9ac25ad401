/*
 * Listens on a numeric address and runs a Link for each accepted connection. start() loads the
 * media and opens the record file before it listens, then starts one accept thread, which also
 * applies control commands and drops finished links from the list. Each link runs as a task of the
 * thread pool and is shared between that task and links_, which linksMu_ guards. stop() unwinds in
 * order: the accept thread first, then the listener, the links and last the pool.
 */
#include "SimServer.h"

#include "ControlFile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qsim {
namespace {

std::string peerText(const sockaddr_storage& ss)
{
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

SimServer::SimServer(SimConfig cfg) : cfg_(std::move(cfg)) {}

SimServer::~SimServer()
{
    stop();
}

bool SimServer::start(std::string& error)
{
    if (!media_.load(cfg_, error)) return false;
    if (!cfg_.recordFile.empty() && !recorder_.open(cfg_.recordFile, cfg_.recordSecrets, error)) return false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out a name lookup, so a host name such as localhost fails here with the
    // message below.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(cfg_.port);
    if (getaddrinfo(cfg_.bind.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        error = "bind address " + cfg_.bind + " is not a numeric IP address";
        return false;
    }
    listenFd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, res->ai_addr, res->ai_addrlen) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0) {
        error = "cannot listen on " + cfg_.bind + ":" + port + ": " + std::strerror(errno);
        freeaddrinfo(res);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    freeaddrinfo(res);
    // With a configured port of 0 the kernel picks a free one, so port() must report the bound
    // port and not the setting.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void SimServer::acceptLoop()
{
    while (!stopping_) {
        applyControl();
        pollfd pfd{listenFd_, POLLIN, 0};
        // The timeout lets an idle loop see stopping_ and new control commands within about 200
        // ms; without it both would wait for the next connection.
        if (::poll(&pfd, 1, 200) <= 0) {
            reapFinished();
            continue;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reapFinished();
        std::lock_guard lock(linksMu_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        auto link = std::make_shared<Link>(fd, nextId_++, peerText(peer), cfg_, media_, recorder_, threads_);
        links_.push_back(link);
        // The captured pointer keeps the link alive until run() returns, even when reapFinished()
        // has already taken it off the list.
        threads_.run([link] { link->run(); });
    }
}

void SimServer::reapFinished()
{
    std::lock_guard lock(linksMu_);
    for (auto it = links_.begin(); it != links_.end();) {
        if ((*it)->finished()) {
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimServer::applyControl()
{
    if (cfg_.controlFile.empty()) return;
    for (const auto& c : takeControlCommands(cfg_.controlFile)) {
        // Stays null for a drop without a camera, which then closes every link in the list.
        const CameraMedia* cam = c.camera.empty() ? nullptr : media_.find(c.camera);
        if (!c.camera.empty() && !cam) {
            simLog("control: no camera '%s'", c.camera.c_str());
            continue;
        }
        if (c.verb != "drop") {
            if (c.verb == "online" && !cam->video) {
                simLog("control: camera '%s' has no media to send", c.camera.c_str());
                continue;
            }
            *cam->online = c.verb == "online";
        }
        simLog("control: %s %s", c.verb.c_str(), c.camera.c_str());
        std::lock_guard lock(linksMu_);
        for (auto& link : links_) {
            if (c.verb != "drop")
                link->sourceChanged(*cam);
            else if (!cam || link->isOn(*cam))
                link->close("control drop");
        }
    }
}

void SimServer::stop()
{
    // The destructor calls this again after an explicit stop; the exchange lets only the first
    // call through.
    if (stopping_.exchange(true)) return;
    // Joined before links_ is emptied, so no link can be added behind the swap, and before the
    // listener closes, as the loop polls that descriptor.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::list<std::shared_ptr<Link>> running;
    {
        std::lock_guard lock(linksMu_);
        running.swap(links_);
    }
    // Closed before the pool is stopped, because its stop() joins the threads that are still
    // inside run().
    for (auto& link : running) link->close("server stopping");
    threads_.stop();
}

}  // namespace qsim
