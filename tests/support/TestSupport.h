#pragma once
// Helpers for tests that start real binaries and talk to them over loopback TCP.
// Every wait is bounded by the time given.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qptest {

using Millis = std::chrono::milliseconds;

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// A port on 127.0.0.1 free a moment ago for both TCP and UDP, below the ephemeral range so that
// no outgoing connection takes it before the program under test binds it (-1 if none found).
int freeLoopbackPort();

// Polls until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, Millis limit);

// A child process running a copy of a binary from its own temporary directory, so that
// files it writes beside itself land there. Killed (and the directory removed) on destruction.
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Links binary into a fresh temporary directory and starts it there with args;
    // stdout and stderr go to files "stdout.txt" and "stderr.txt" in that directory.
    // With inDir (an existing folder) it runs there instead; the folder is emptied at the end.
    bool start(const std::string& binary, const std::vector<std::string>& args,
               const std::string& inDir = {});

    // Waits for the process to end; true and its exit status when it did within the limit.
    bool waitExit(Millis limit, int* status = nullptr);
    bool running();
    // SIGTERM, then SIGKILL after a short grace period.
    void stop();

    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    std::string readFile(const std::string& name) const;
    void writeFile(const std::string& name, std::string_view content) const;

private:
    pid_t pid_ = -1;
    std::string dir_;
};

// Threads and open descriptors of a running process, from /proc.
struct Footprint {
    size_t threads = 0, fds = 0;
};
Footprint footprintOf(pid_t pid);
// Waits until the process is down to at most target in both; the last footprint seen.
Footprint settleTo(pid_t pid, Footprint target, Millis limit);
// The footprint once it has held still for a second (a program that has just begun to listen
// may still be starting threads), or the last one seen when limit comes first.
Footprint steadyFootprint(pid_t pid, Millis limit);

// Blocking TCP client with timed reads.
class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // receiveBuffer > 0 sets SO_RCVBUF before connecting (a small window fills quickly).
    bool connect(int port, Millis limit = Millis(2000), int receiveBuffer = 0);
    bool send(std::string_view data);
    // Returns what arrives within the limit (possibly nothing); stops early at peer close.
    std::string readFor(Millis limit);
    // Reads until the text contains marker, the peer closes, or the limit passes.
    std::string readUntil(std::string_view marker, Millis limit);
    // True when the peer closes (or resets) the connection within the limit; data is discarded.
    bool waitClosed(Millis limit);
    bool closed() const { return peerClosed_; }
    void close();
    int fd() const { return fd_; }

private:
    // One read with a deadline; appends to out. false at peer close, error, or timeout.
    bool readOnce(std::string& out, Millis limit);
    int fd_ = -1;
    bool peerClosed_ = false;
};

}  // namespace qptest
