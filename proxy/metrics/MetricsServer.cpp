/*
 * Serves the metrics page and the health check over plain HTTP from one background thread. start()
 * binds the socket and launches the thread; serve() then accepts a client, reads its request,
 * sends what answer() builds and closes before it accepts the next. The render and health
 * callbacks therefore run on this thread, alongside whatever the rest of the process is doing.
 * stop() wakes the blocked accept and joins the thread before the socket is closed.
 */
#include "metrics/MetricsServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace metrics {

namespace {

constexpr size_t kRequestMax = 4096;  // a scrape request is one short header
constexpr int kClientMs = 2000;       // a client gets this long to send it and read the answer

// For HEAD the body is left out, but Content-Length still gives the size a GET would have
// returned.
std::string reply(std::string_view status, std::string_view type, std::string_view body, bool head)
{
    std::string r = "HTTP/1.1 ";
    r += status;
    r += "\r\nContent-Type: ";
    r += type;
    r += "\r\nContent-Length: ";
    r += std::to_string(body.size());
    r += "\r\nConnection: close\r\n\r\n";
    if (!head) r += body;
    return r;
}

// Reads until the blank line ending the header, the size limit or the time limit.
std::string readRequest(int fd)
{
    std::string text;
    char buf[1024];
    // The size is checked before each read, so the text can end up to 1023 bytes past the limit.
    // On a time-out, error or close, whatever has arrived is returned and answer() judges it.
    while (text.size() < kRequestMax && text.find("\r\n\r\n") == std::string::npos &&
           text.find("\n\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kClientMs) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    return text;
}

void sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kClientMs) <= 0) return;
        // MSG_NOSIGNAL turns a client that has gone away into an error return; otherwise SIGPIPE
        // would by default end the whole process. A partial send continues from where it stopped.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(size_t(n));
    }
}

}  // namespace

bool parseListenAddress(std::string_view text, ListenAddress& out)
{
    // "[::1]:9100" gives host "::1" and port "9100". Text without a colon is all port, and an
    // empty host, as in ":9100", leaves the host already in out.
    std::string_view host, port = text;
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits, so stoi below cannot overflow; 99999 gets that far and fails the 65535
    // check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    if (!host.empty()) out.host = std::string(host);
    out.port = std::string(port);
    return std::stoi(out.port) <= 65535;
}

bool MetricsServer::start(const ListenAddress& where, std::string& error)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return false;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 16) == 0;
    freeaddrinfo(found);
    if (!ok) {
        error = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Asks the socket for its port, because with port "0" the system picks a free one and port()
    // must report that.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    // Set before the thread starts, since serve() reads it at once.
    listenFd_ = fd;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void MetricsServer::stop()
{
    // Makes a second stop(), or one without a successful start(), do nothing; the destructor
    // relies on this.
    if (!thread_.joinable()) return;
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);  // wakes the accept
    // Joined before the close, so the thread never accepts on a descriptor number that has been
    // reused.
    thread_.join();
    close(listenFd_);
    listenFd_ = -1;
}

void MetricsServer::serve()
{
    while (!stopping_) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // Out of descriptors, the connection stays queued and accept would fail again at
                // once; the 100 ms pause keeps the loop from spinning.
                if (errno == EMFILE || errno == ENFILE) usleep(100000);
                continue;
            }
            break;
        }
        sendAll(fd, answer(readRequest(fd)));
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

std::string MetricsServer::answer(std::string_view request) const
{
    const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    const bool head = line.starts_with("HEAD ");
    if (!head && !line.starts_with("GET "))
        return reply("405 Method Not Allowed", "text/plain", "GET or HEAD only\n", false);
    // "GET /metrics?x=1 HTTP/1.1" is reduced to "/metrics" in three cuts: method, protocol
    // version, query.
    std::string_view path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    path = path.substr(0, path.find('?'));
    if (path == "/metrics")
        return reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", render_(), head);
    if (path == "/healthz")
        return healthy_() ? reply("200 OK", "text/plain", "ok\n", head)
                          : reply("503 Service Unavailable", "text/plain", "shutting down\n", head);
    return reply("404 Not Found", "text/plain", "/metrics or /healthz\n", head);
}

}  // namespace metrics
