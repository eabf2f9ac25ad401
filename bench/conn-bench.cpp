// A new connection per request, whatever the server answers: connect, send one request, read
// its answer (Content-Length, or to the end), close. wrk reuses a connection that the server
// keeps open although the request asked "Connection: close", so it cannot measure this.
// The client closes with a reset, so no TIME_WAIT ports pile up on its side.
//
//   conn-bench PORT SECONDS CONNECTIONS REQUEST_FILE
//
// REQUEST_FILE holds the whole request (header and body) as sent. Prints requests per second
// and, on a line of its own, the number of failed requests (anything but a 2xx answer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool one(int port, const std::string& request)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        std::string got;
        char buf[16384];
        size_t want = std::string::npos;  // header end + length once known
        for (int reads = 0; reads < 10000 && got.size() < want; ++reads) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
            if (want == std::string::npos) {
                const size_t end = got.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const size_t cl = got.find("Content-Length:");
                if (cl != std::string::npos && cl < end) want = end + 4 + std::strtoul(got.c_str() + cl + 15, nullptr, 10);
            }
        }
        ok = got.size() > 12 && got.compare(0, 5, "HTTP/") == 0 && got[9] == '2' &&
             (want == std::string::npos || got.size() >= want);
    }
    linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: conn-bench PORT SECONDS CONNECTIONS REQUEST_FILE\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    const int conns = std::atoi(argv[3]);
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string request = text.str();
    if (request.empty() || port <= 0 || conns <= 0 || conns > 1024 || seconds <= 0) return 2;

    std::atomic<long> done{0}, failed{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int i = 0; i < conns; ++i)
        workers.emplace_back([&] {
            while (Clock::now() < end) (one(port, request) ? done : failed)++;
        });
    for (auto& w : workers) w.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n%ld\n", double(done) / took, long(failed));
    return 0;
}
