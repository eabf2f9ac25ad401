/*
 * Runs programs under test as child processes and talks to them over loopback TCP, with waits
 * bounded by steady-clock deadlines. A child gets a directory that holds a link to its binary, its
 * captured output and its working files, so tests follow its progress by reading files there. The
 * usual order is to pick a port, start the child, wait until the port accepts, then connect a
 * client. Thread and descriptor counts come from /proc, so leak checks compare a count taken at
 * idle with a later one.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qptest {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Test servers take ports from here; the kernel's ephemeral ports start at 32768.
constexpr int kFirstTestPort = 12000;
constexpr int kLastTestPort = 32000;

// The probe socket is closed again, so true means the port was free at that moment, not that it is
// reserved.
bool canBind(int type, int port)
{
    const int s = ::socket(AF_INET, type, 0);
    if (s < 0) return false;
    const sockaddr_in a = loopback(port);
    const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline already passed
// makes poll return at once.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, so callers can poll for one that does
    // not exist yet.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int freeLoopbackPort()
{
    // Below the ephemeral range: a port the kernel handed out could be taken by any test's
    // outgoing connection (floods open thousands) before the program under test binds it.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> range(kFirstTestPort, kLastTestPort);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = range(pick);
        // Both protocols must be free on the number, so a caller may use it for TCP or UDP.
        if (canBind(SOCK_STREAM, port) && canBind(SOCK_DGRAM, port)) return port;
    }
    return -1;
}

bool waitForPort(int port, Millis limit)
{
    const auto deadline = Clock::now() + limit;
    do {
        // A successful probe is a real connection, closed unused when c goes out of scope; the
        // server sees a client that sends nothing.
        TcpClient c;
        if (c.connect(port, Millis(200))) return true;
        std::this_thread::sleep_for(Millis(20));
    } while (Clock::now() < deadline);
    return false;
}

// ---- SpawnedProcess ----

SpawnedProcess::~SpawnedProcess()
{
    // The child works inside dir_, so it is stopped before the directory is deleted. That includes
    // a directory passed in as inDir: this object removes it too.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

namespace {

size_t countEntries(const std::string& dir)
{
    std::error_code ec;
    size_t n = 0;
    // The error_code forms keep a process that exits during the count from throwing; a directory
    // that cannot be opened counts as 0.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

Footprint footprintOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    return {countEntries(proc + "/task"), countEntries(proc + "/fd")};
}

Footprint steadyFootprint(pid_t pid, Millis limit)
{
    const auto deadline = Clock::now() + limit;
    Footprint seen = footprintOf(pid);
    auto since = Clock::now();
    // Returns once the counts have held for a full second; a change restarts that second. If the
    // last change is seen at 0.3 s, the result comes at about 1.3 s, or at the limit if that is
    // sooner.
    while (Clock::now() - since < Millis(1000) && Clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(100));
        const Footprint now = footprintOf(pid);
        if (now.threads != seen.threads || now.fds != seen.fds) {
            seen = now;
            since = Clock::now();
        }
    }
    return seen;
}

Footprint settleTo(pid_t pid, Footprint target, Millis limit)
{
    const auto deadline = Clock::now() + limit;
    Footprint now = footprintOf(pid);
    // Counts below the target also end the wait. At the deadline the last counts are returned as
    // they are, so the caller must compare them itself.
    while ((now.threads > target.threads || now.fds > target.fds) && Clock::now() < deadline) {
        std::this_thread::sleep_for(Millis(250));
        now = footprintOf(pid);
    }
    return now;
}

bool SpawnedProcess::start(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& inDir)
{
    char tmpl[] = "/tmp/qptest.XXXXXX";
    if (!inDir.empty())
        dir_ = inDir;
    else if (::mkdtemp(tmpl) != nullptr)
        dir_ = tmpl;
    else
        return false;
    const std::string name = std::filesystem::path(binary).filename().string();
    const std::string exe = dir_ + "/" + name;
    std::error_code ec;
    // The program is run through a link in dir_, so its argv[0] lies there. A file of that name
    // already in inDir makes the start fail.
    std::filesystem::create_symlink(std::filesystem::absolute(binary), exe, ec);
    if (ec) return false;

    std::vector<std::string> argvStore{exe};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argvStore, which must not change from here on. Everything that
    // allocates is done before the fork, because the child of a threaded process may find the heap
    // lock held.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_ + "/stdout.txt";
    const std::string err = dir_ + "/stderr.txt";

    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) ::dup2(o, 1);
        if (e >= 0) ::dup2(e, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    // True means only that the fork worked. A failed chdir or exec shows up later as exit status
    // 126 or 127.
    return true;
}

bool SpawnedProcess::waitExit(Millis limit, int* status)
{
    if (pid_ <= 0) return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be reused by the system; clearing it keeps stop() from
            // signalling an unrelated process.
            pid_ = -1;
            if (status) *status = st;
            return true;
        }
        // The child can no longer be waited for, so it counts as gone, and *status is left
        // untouched.
        if (r < 0) {
            pid_ = -1;
            return true;
        }
        // Tested after waitpid, so a limit of 0 still makes one check, which running() relies on.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(10));
    }
}

bool SpawnedProcess::running()
{
    // This reaps a child that has ended and drops its exit status; use waitExit first when the
    // status matters.
    return pid_ > 0 && !waitExit(Millis(0));
}

void SpawnedProcess::stop()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (waitExit(Millis(2000))) return;
    ::kill(pid_, SIGKILL);
    waitExit(Millis(5000));
}

std::string SpawnedProcess::readFile(const std::string& name) const
{
    return qptest::readFile(dir_ + "/" + name);
}

void SpawnedProcess::writeFile(const std::string& name, std::string_view content) const
{
    const std::filesystem::path p = std::filesystem::path(dir_) / name;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// ---- TcpClient ----

TcpClient::~TcpClient()
{
    close();
}

void TcpClient::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TcpClient::connect(int port, Millis limit, int receiveBuffer)
{
    close();
    peerClosed_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    // The buffer size is set before connecting because the TCP window scale is fixed during the
    // handshake.
    if (receiveBuffer > 0 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
        close();
        return false;
    }
    sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also makes the socket writable, so SO_ERROR has to tell success
        // from failure.
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close();
            return false;
        }
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool TcpClient::send(std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{fd_, POLLOUT, 0};
        // The 5 s apply to each wait for buffer space, not to the whole of data.
        if (::poll(&p, 1, 5000) != 1) return false;
        // MSG_NOSIGNAL turns writing to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test.
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TcpClient::readOnce(std::string& out, Millis limit)
{
    if (fd_ < 0 || peerClosed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Both an orderly end (0) and an error such as a reset count as closed. A timeout returned
    // earlier without setting peerClosed_, which is how callers tell the two apart.
    if (n <= 0) {
        peerClosed_ = true;
        return false;
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
}

std::string TcpClient::readFor(Millis limit)
{
    std::string out;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !peerClosed_) readOnce(out, Millis(remainingMs(deadline)));
    return out;
}

std::string TcpClient::readUntil(std::string_view marker, Millis limit)
{
    std::string out;
    const auto deadline = Clock::now() + limit;
    // The whole text is searched again after each read, so a marker split across two reads is
    // found. Bytes received after the marker are returned too and will not appear in a later read.
    while (out.find(marker) == std::string::npos && Clock::now() < deadline && !peerClosed_)
        readOnce(out, Millis(remainingMs(deadline)));
    return out;
}

bool TcpClient::waitClosed(Millis limit)
{
    const auto deadline = Clock::now() + limit;
    std::string sink;
    while (!peerClosed_ && Clock::now() < deadline) {
        // Pending data must be read and discarded first, since the end of the connection is
        // reported only after it.
        readOnce(sink, Millis(remainingMs(deadline)));
        sink.clear();
    }
    return peerClosed_;
}

}  // namespace qptest
