#pragma once
// qturnserver as a child process in its own temporary working directory (its YAML file and
// log land there), and shell commands with a time limit.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "Command.h"

namespace qturntest {

class TurnProcess {
public:
    TurnProcess();
    ~TurnProcess();
    TurnProcess(const TurnProcess&) = delete;
    TurnProcess& operator=(const TurnProcess&) = delete;

    const std::string& dir() const { return dir_; }
    void writeFile(const std::string& name, const std::string& content) const;
    std::string readFile(const std::string& name) const;
    // env: "NAME=value" entries added to the environment.
    bool start(const std::vector<std::string>& env = {});
    // Exit status when the process ended within the limit, else -1.
    int waitExit(std::chrono::milliseconds limit);
    void signal(int sig);
    pid_t pid() const { return pid_; }
    std::string output() const { return readFile("stdout.txt"); }
    // Polls the output until it contains text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

using qptest::CommandResult;
using qptest::runCommand;

// Makes a self-signed certificate and key (cert.pem, key.pem) in dir with openssl.
bool makeCertificate(const std::string& dir);

}  // namespace qturntest
