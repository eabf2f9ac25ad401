#include "convert/SpawnCmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/WindowsIndependent.h"

extern char** environ;

namespace {

std::atomic<int> children{0};

// Moves a descriptor above the standard streams, so that the child's dup2 onto 0 and 1
// cannot overwrite one pipe end with another (the proxy may run with 0-2 closed).
bool aboveStdio(int& fd)
{
    if (fd > 2) return true;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    return moved >= 0;
}

template <typename Fd> void closeFd(Fd& fd)
{
    if (fd >= 0) close(static_cast<int>(fd));
    fd = -1;
}

// Waits up to ms for the child to end, without reaping it: until it is reaped its process id
// stays taken, so signals to its group cannot reach a newcomer that got the same number.
bool exitedWithin(int pid, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        siginfo_t info{};
        const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(10000);
    }
}

// The child is done with: whatever is left of its group gets SIGKILL (a grandchild that
// outlived the script, or everything when time ran out), then the child is reaped and the
// record reset.
int finish(SpawnPipe* sp)
{
    kill(-sp->pid, SIGKILL);
    int status = 0;
    while (waitpid(sp->pid, &status, 0) < 0 && errno == EINTR) {}
    children.fetch_sub(1);
    closeFd(sp->in);
    closeFd(sp->out);
    sp->err = -1;
    sp->pid = 0;
    sp->running = false;
    return status;
}

}  // namespace

std::vector<std::string> ScriptCommand(std::string_view name)
{
    return {"bash", std::string(name) + ".sh"};
}

std::string CommandFileName(std::string_view name)
{
    return std::string(name) + ".cmd.L";
}

int SpawnOpen(SpawnPipe* sp, const std::vector<std::string>& argv, bool outputPipe)
{
    sp->in = sp->out = sp->err = -1;
    sp->pid = 0;
    sp->running = false;
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return -1;
    }
    IgnoreBrokenPipe();  // a child that dies must not take the proxy with it
    if (children.fetch_add(1) >= SPAWN_MAX_CHILDREN) {
        children.fetch_sub(1);
        errno = EAGAIN;
        return -1;
    }

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    bool ok = pipe2(inPipe, O_CLOEXEC) == 0;
    if (ok)
        ok = outputPipe ? pipe2(outPipe, O_CLOEXEC) == 0
                        : (outPipe[1] = open("/dev/null", O_WRONLY | O_CLOEXEC)) >= 0;
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]})
        if (ok && (fd != &outPipe[0] || outputPipe)) ok = aboveStdio(*fd);

    int err = errno;
    pid_t pid = -1;
    if (ok) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        // Whatever the proxy opened without close-on-exec stays behind as well.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE back to its default, among others
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A program that cannot be executed makes the child leave with status 127, and
        // posix_spawnp reports it here after reaping that child.
        err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ok = err == 0;
    }
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    if (!ok) {
        closeFd(inPipe[1]);
        closeFd(outPipe[0]);
        children.fetch_sub(1);
        errno = err;
        return -1;
    }
    sp->pid = pid;
    sp->in = inPipe[1];
    sp->out = outPipe[0];
    sp->running = true;
    return pid;
}

int SpawnWrite(SpawnPipe* sp, const char* data, int size)
{
    ssize_t n;
    while ((n = write(static_cast<int>(sp->in), data, static_cast<size_t>(size))) < 0 && errno == EINTR) {}
    return n < 0 ? -1 : static_cast<int>(n);
}

int SpawnWaitOutput(SpawnPipe* sp, int timeoutMs)
{
    pollfd p{static_cast<int>(sp->out), POLLIN, 0};
    return poll(&p, 1, timeoutMs);
}

int SpawnRead(SpawnPipe* sp, char* buf, int size)
{
    for (;;) {
        const ssize_t n = read(static_cast<int>(sp->out), buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        sp->running = false;
        return -1;
    }
}

int SpawnKill(SpawnPipe* sp, int sig)
{
    sp->running = false;
    if (sp->pid <= 0) {
        closeFd(sp->in);
        closeFd(sp->out);
        sp->pid = 0;
        return 0;
    }
    closeFd(sp->in);
    kill(-sp->pid, sig);
    if (sig != SIGKILL) exitedWithin(sp->pid, 2000);
    return finish(sp);
}

int SpawnStop(SpawnPipe* sp, int graceMs)
{
    if (sp->pid <= 0) return SpawnKill(sp, SIGKILL);
    closeFd(sp->in);
    if (exitedWithin(sp->pid, graceMs)) return finish(sp);
    return SpawnKill(sp, SIGTERM);
}

int SpawnChildren()
{
    return children.load();
}
