/*
 * Runs the server binary as a child process in a temporary folder of its own, so tests do not
 * share configuration or logs. A test writes its files, calls start, then waits for text or sends
 * a signal and collects the exit code. pid_ ties these steps together: it is positive while there
 * is a child to signal or collect, and waitExit resets it.
 */
#include "TurnProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef QTURNSERVER_BIN
#error QTURNSERVER_BIN must name the binary under test
#endif

namespace qturntest {

TurnProcess::TurnProcess()
{
    char tmpl[] = "/tmp/qturn.XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
}

TurnProcess::~TurnProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // With an error code, remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void TurnProcess::writeFile(const std::string& name, const std::string& content) const
{
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
}

std::string TurnProcess::readFile(const std::string& name) const
{
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TurnProcess::start(const std::vector<std::string>& env)
{
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int o = ::open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) {
            ::dup2(o, 1);
            ::dup2(o, 2);
        }
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        // putenv keeps the pointer without copying; env stays alive in the child until exec
        // replaces the process.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::execl(QTURNSERVER_BIN, "qturnserver", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return true;
}

int TurnProcess::waitExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            // Death by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        // On a timeout pid_ is kept, so the caller can wait again and the destructor can still
        // kill the child.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void TurnProcess::signal(int sig)
{
    if (pid_ > 0) ::kill(pid_, sig);
}

bool TurnProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool makeCertificate(const std::string& dir)
{
    return runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + dir +
                          "/key.pem -out " + dir + "/cert.pem",
                      60)
               .status == 0;
}

}  // namespace qturntest
