// Converter processes on Windows. The argument vector becomes one quoted command line
// (WindowsCommandLine); the child gets inheritable ends of two anonymous pipes as its
// standard input and output and inherits nothing else; it runs in a job object, which
// plays the part of the POSIX process group: ending the job ends the batch file's
// command processor and every program it started.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "convert/SpawnCmd.h"
#include "core/LogUnit.h"
#include "core/WindowsIndependent.h"
#include "parse/Redact.h"

namespace {

std::atomic<int> children{0};

HANDLE asHandle(intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

intptr_t asValue(HANDLE h)
{
    return reinterpret_cast<intptr_t>(h);
}

void closeHandle(intptr_t& h, intptr_t none)
{
    if (h != none && h != 0 && h != -1) CloseHandle(asHandle(h));
    h = none;
}

// Handles that exist only while a child is being started; closed on every way out.
struct StartHandles {
    HANDLE childIn = nullptr, proxyIn = nullptr, proxyOut = nullptr, childOut = nullptr, childErr = nullptr;
    ~StartHandles()
    {
        for (HANDLE h : {childIn, proxyIn, proxyOut, childOut, childErr})
            if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

bool failed(const char* call)
{
    logger.lprintf(LogUnit::LOG_ERR, "SpawnCmd error calling %s\r\n", call);
    return false;
}

// A copy of h that the child may (or, for the proxy's own pipe ends, may not) inherit.
bool duplicate(HANDLE h, bool inheritable, HANDLE& copy)
{
    copy = nullptr;
    return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, inheritable ? TRUE : FALSE,
                           DUPLICATE_SAME_ACCESS) != 0;
}

HANDLE openNul(SECURITY_ATTRIBUTES* sa)
{
    return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, sa, OPEN_EXISTING, 0,
                       nullptr);
}

bool makePipes(StartHandles& h, bool outputPipe)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE proxyIn = nullptr, proxyOut = nullptr;
    if (!CreatePipe(&h.childIn, &proxyIn, &sa, 0)) return failed("CreatePipe");
    // The proxy's ends are re-made without inheritance, so that no other child keeps them.
    const bool inOk = duplicate(proxyIn, false, h.proxyIn);
    CloseHandle(proxyIn);
    if (!inOk) return failed("DuplicateHandle");
    if (outputPipe) {
        if (!CreatePipe(&proxyOut, &h.childOut, &sa, 0)) return failed("CreatePipe");
        const bool outOk = duplicate(proxyOut, false, h.proxyOut);
        CloseHandle(proxyOut);
        if (!outOk) return failed("DuplicateHandle");
    } else if ((h.childOut = openNul(&sa)) == INVALID_HANDLE_VALUE) {
        return failed("CreateFile");
    }
    // Standard error stays the proxy's own when it has one (a service has none).
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE || !duplicate(err, true, h.childErr))
        h.childErr = openNul(&sa);
    return h.childErr != INVALID_HANDLE_VALUE || failed("CreateFile");
}

std::wstring wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

// Starts the command line suspended with exactly the three standard handles inherited, puts
// it into a job that ends with it, then lets it run.
bool startProcess(SpawnPipe* sp, const std::string& line, StartHandles& h)
{
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listStore(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStore.data());
    HANDLE inherited[] = {h.childIn, h.childOut, h.childErr};
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize))
        return failed("InitializeProcThreadAttributeList");
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~ListGuard() { DeleteProcThreadAttributeList(l); }
    } listGuard{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr))
        return failed("UpdateProcThreadAttribute");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = h.childIn;
    si.StartupInfo.hStdOutput = h.childOut;
    si.StartupInfo.hStdError = h.childErr;
    si.lpAttributeList = list;
    std::wstring command = wide(line);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
        const DWORD error = GetLastError();
        failed("CreateProcess");
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return false;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
                !AssignProcessToJobObject(job, pi.hProcess))) {
        // Without its job the child can still be ended, only not what it started itself.
        logger.lprintf(LogUnit::LOG_ERR, "SpawnCmd error calling %s\r\n", "AssignProcessToJobObject");
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    sp->pid = static_cast<int>(pi.dwProcessId);
    sp->process = asValue(pi.hProcess);
    sp->job = asValue(job);
    return true;
}

// The child is done with: whatever is left of its job is ended, then the child's exit code
// is taken and every handle closed.
int finish(SpawnPipe* sp)
{
    const HANDLE process = asHandle(sp->process);
    if (sp->job)
        TerminateJobObject(asHandle(sp->job), 1);
    else
        TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    closeHandle(sp->in, -1);
    closeHandle(sp->out, -1);
    closeHandle(sp->process, 0);
    closeHandle(sp->job, 0);
    children.fetch_sub(1);
    sp->err = -1;
    sp->pid = 0;
    sp->running = false;
    return static_cast<int>(code);
}

}  // namespace

std::vector<std::string> ScriptCommand(std::string_view name)
{
    return {std::string(name) + ".bat"};
}

std::string CommandFileName(std::string_view name)
{
    return std::string(name) + ".cmd.W";
}

int SpawnOpen(SpawnPipe* sp, const std::vector<std::string>& argv, bool outputPipe)
{
    sp->in = sp->out = sp->err = -1;
    sp->pid = 0;
    sp->process = sp->job = 0;
    sp->running = false;
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string line;
    int refused = -1;
    if (!WindowsCommandLine(argv, line, refused)) {
        // Shown without its password and on one line: control characters become '?'.
        std::string shown = RedactCredentials(argv[static_cast<size_t>(refused)]);
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        logger.lprintf(LogUnit::LOG_ERR,
                       "Converter not started: argument %d holds characters the command processor acts on: "
                       "%s\r\n",
                       refused, shown.c_str());
        errno = EINVAL;
        return -1;
    }
    if (children.fetch_add(1) >= SPAWN_MAX_CHILDREN) {
        children.fetch_sub(1);
        errno = EAGAIN;
        return -1;
    }
    StartHandles h;
    errno = EMFILE;
    if (!makePipes(h, outputPipe) || !startProcess(sp, line, h)) {
        children.fetch_sub(1);
        return -1;
    }
    sp->in = asValue(h.proxyIn);
    sp->out = outputPipe ? asValue(h.proxyOut) : -1;
    h.proxyIn = h.proxyOut = nullptr;  // the record owns them now
    sp->running = true;
    logger.lprintf(LogUnit::LOG_INFO, "PID %d starated\r\n", sp->pid);
    return sp->pid;
}

int SpawnWrite(SpawnPipe* sp, const char* data, int size)
{
    DWORD written = 0;
    if (sp->in == -1 || !WriteFile(asHandle(sp->in), data, static_cast<DWORD>(size), &written, nullptr))
        return -1;
    return static_cast<int>(written);
}

int SpawnWaitOutput(SpawnPipe* sp, int timeoutMs)
{
    // Anonymous pipes cannot be waited on: look at them every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        DWORD available = 0;
        // A pipe whose writers are all gone fails here: that is the end, for SpawnRead to see.
        if (!PeekNamedPipe(asHandle(sp->out), nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return 1;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        Sleep(2);
    }
}

int SpawnRead(SpawnPipe* sp, char* buf, int size)
{
    DWORD got = 0;
    if (ReadFile(asHandle(sp->out), buf, static_cast<DWORD>(size), &got, nullptr))
        return static_cast<int>(got);
    const DWORD error = GetLastError();
    if (error != ERROR_BROKEN_PIPE)
        logger.lprintf(LogUnit::LOG_ERR, "SpawnRead error %d \r\n", static_cast<int>(error));
    sp->running = false;
    return -1;
}

int SpawnKill(SpawnPipe* sp, int /*sig: a Windows child is always terminated*/)
{
    sp->running = false;
    closeHandle(sp->in, -1);
    if (sp->process == 0) {
        closeHandle(sp->out, -1);
        sp->pid = 0;
        return 0;
    }
    return finish(sp);
}

int SpawnStop(SpawnPipe* sp, int graceMs)
{
    if (sp->process == 0) return SpawnKill(sp, SIGKILL);
    closeHandle(sp->in, -1);
    WaitForSingleObject(asHandle(sp->process), static_cast<DWORD>(graceMs));
    return finish(sp);
}

int SpawnChildren()
{
    return children.load();
}
