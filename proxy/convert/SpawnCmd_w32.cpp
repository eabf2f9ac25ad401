// Windows build: converter processes are not started here yet (no CreateProcess version
// with inheritable pipes and checked argument quoting), so every converter route answers
// 503 Service Unavailable. The first refusal is logged once.
#include <atomic>
#include <cerrno>

#include "convert/SpawnCmd.h"
#include "core/LogUnit.h"

int SpawnOpen(SpawnPipe* sp, const std::vector<std::string>& /*argv*/, bool /*outputPipe*/)
{
    static std::atomic<bool> told{false};
    sp->in = sp->out = sp->err = -1;
    sp->pid = 0;
    sp->running = false;
    if (!told.exchange(true)) logger.lprintf(LogUnit::LOG_ERR, "Converters are not available on Windows\r\n");
    errno = ENOSYS;
    return -1;
}

int SpawnWaitOutput(SpawnPipe* /*sp*/, int /*timeoutMs*/)
{
    errno = EBADF;
    return -1;
}

int SpawnRead(SpawnPipe* sp, char* /*buf*/, int /*size*/)
{
    sp->running = false;
    return -1;
}

int SpawnKill(SpawnPipe* sp, int /*sig*/)
{
    sp->running = false;
    sp->in = sp->out = -1;
    sp->pid = 0;
    return 0;
}

int SpawnStop(SpawnPipe* sp, int /*graceMs*/)
{
    return SpawnKill(sp, 0);
}

int SpawnChildren()
{
    return 0;
}
