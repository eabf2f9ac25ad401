#include "convert/HLSControl.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "convert/ConverterUrl.h"
#include "core/Config.h"
#include "core/LogUnit.h"
#include "metrics/ProxyMetrics.h"
#include "parse/RTSPHeader.h"
#include "parse/Redact.h"

// Never destroyed: monitor threads may still use their process when the program ends.
HLSControl& hlsControl = *new HLSControl;

namespace {

constexpr uint32_t TICK_MS = 2000;
constexpr int IDLE_TICKS = 5;  // the sixth idle period in a row stops the converter
constexpr int STOP_GRACE_MS = 5000;

bool endsNoCase(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() &&
           strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

// A page name that can only name a file inside the converter's folder.
bool pageAllowed(std::string_view page)
{
    return !page.empty() && page.front() != '.' && page.find_first_of("/\\") == std::string_view::npos &&
           page.find("..") == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return RedactCredentials(line);
}

bool writeToChild(SpawnPipe& child, char c)
{
    return SpawnWrite(&child, &c, 1) == 1;
}

// Old playlists, segments and pictures must never be served as the new converter's.
void clearFolder(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
}

void monitorEntry(void* process)
{
    static_cast<HLSProcess*>(process)->MonitorThread();
}

// Takes a lock, logging when that needed more than 100 ms.
void enterTimed(CRITICAL_SECTION& cs, const char* what)
{
    const uint32_t t0 = timeGetTime();
    EnterCriticalSection(&cs);
    if (const uint32_t took = timeGetTime() - t0; took > 100)
        logger.lprintf(LogUnit::LOG_ERR, "HLS %s lock took %dms\r\n", what, static_cast<int>(took));
}

}  // namespace

HLSProcess::HLSProcess()
{
    InitializeCriticalSection(&lock);
    started = neosmart::CreateEvent(true, false);
}

HLSProcess::~HLSProcess()
{
    neosmart::DestroyEvent(started);
    DeleteCriticalSection(&lock);
}

bool HLSProcess::MakeActive()
{
    // One monitor per process: a previous one that has not let go yet keeps it.
    if (monitorRunning.exchange(true)) return false;
    neosmart::ResetEvent(started);
    const uintptr_t id = _beginthread(monitorEntry, 0, this);
    if (id == 0) {
        monitorRunning = false;
        return false;
    }
    logger.lprintf(LogUnit::LOG_INFO, "HLS Started HLS Monitor thread id 0x%x\r\n",
                   static_cast<unsigned>(id));
    const int r = neosmart::WaitForEvent(started, 2000);
    logger.lprintf(LogUnit::LOG_INFO, "HLS WAIT FUNCTION RETURNED %d\r\n", r);
    return r == 0 && active;
}

void HLSProcess::MonitorThread()
{
    logger.SetThreadName("HLSM");
    const std::string kind = jpx ? "jpx" : "jpeg";
    std::vector<std::string> argv =
        ScriptCommand(!picture                                         ? "ffmpeg-hls"
                      : strncasecmp(sourceUrl.c_str(), "rtsp", 4) == 0 ? "ffmpeg-" + kind
                                                                       : "ffmpegmj-" + kind);
    argv.push_back(sourceUrl);
    argv.push_back(folder);
    const std::string shown = joined(argv);
    logger.lprintf(LogUnit::LOG_INFO, "Trying cmd %s \r\n", shown.c_str());

    if (SpawnOpen(&child, argv, false) < 0) {
        metrics::proxy.convertersFailed.add();
        logger.lprintf(LogUnit::LOG_ERR, "%s %s %d\r\n", shown.c_str(), "Failed", errno);
        neosmart::SetEvent(started);
        logger.ClearThreadName();
        monitorRunning = false;
        return;
    }
    logger.lprintf(LogUnit::LOG_MSG, "%s %s %d\r\n", shown.c_str(), "Success", 0);
    active = true;
    neosmart::SetEvent(started);
    const metrics::Running running(metrics::proxy.convertersRunning, metrics::proxy.convertersStarted);

    const uint32_t begin = timeGetTime();
    uint32_t tick = begin + TICK_MS;
    int idle = 0;
    for (;;) {
        if (accessed.exchange(false)) {
            idle = 0;
        } else if (idle++ >= IDLE_TICKS) {
            EnterCriticalSection(&lock);
            if (!accessed) {
                writeToChild(child, 'q');
                logger.lprintf(LogUnit::LOG_MSG, "Terminating HLS process\r\n");
                active = false;
                break;
            }
            LeaveCriticalSection(&lock);
        }
        if (quitRequested || timeGetTime() - begin >= static_cast<uint32_t>(config.hlsTimeoutMs)) {
            EnterCriticalSection(&lock);
            writeToChild(child, 'q');
            logger.lprintf(LogUnit::LOG_MSG, "Terminating HLS process TIMEOUT\r\n");
            active = false;
            break;
        }
        const uint32_t now = timeGetTime();
        if (static_cast<int32_t>(tick - now) > 0) {
            Sleep(tick - now);
            tick += TICK_MS;
        } else {
            tick = now + TICK_MS;  // overdue: the schedule starts again from now
        }
        if (!writeToChild(child, ' ')) {
            logger.lprintf(LogUnit::LOG_MSG, "HLS Process terminated\r\n");
            EnterCriticalSection(&lock);
            break;
        }
    }
    logger.lprintf(LogUnit::LOG_INFO, "Break out of while loop\r\n");
    SpawnStop(&child, STOP_GRACE_MS);
    logger.lprintf(LogUnit::LOG_INFO, "Closed fproc\r\n");
    active = false;
    LeaveCriticalSection(&lock);
    logger.lprintf(LogUnit::LOG_MSG, " HLS Monitor Thread ended\r\n");
    logger.ClearThreadName();
    monitorRunning = false;
}

const char* HLSStatusText(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 409:
        return "Conflict";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

HLSControl::HLSControl()
{
    InitializeCriticalSection(&mapLock);
}

HLSControl::~HLSControl()
{
    for (auto& [name, process] : map_) process->quitRequested = true;
    for (auto& [name, process] : map_) {
        while (process->monitorRunning) Sleep(10);
        delete process;
    }
    DeleteCriticalSection(&mapLock);
}

size_t HLSControl::entries()
{
    CriticalSectionGuard guard(mapLock);
    return map_.size();
}

int HLSControl::CheckStream(const RTSPHeader& h, const char* page, char* path, size_t size,
                            bool ffmpegUrlAllowed)
{
    const std::string_view name(page);
    const bool jpx = endsNoCase(name, "j2k");
    const bool picture = jpx || endsNoCase(name, "jpeg");
    const std::string folder = ConverterFolder(picture ? "jpeg" : "hls", h);
    if (folder.empty() || !pageAllowed(name)) {
        logger.lprintf(LogUnit::LOG_ERR, "HLS refused folder or page name for %s\r\n", page);
        return 400;
    }
    // The converters write lower-case names (livestr.m3u8, livestr.jpeg); segments are
    // named by the playlist (livestr.V12.ts) and asked for as they stand.
    std::string file(name);
    if (!name.ends_with(".ts"))
        for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int n = std::snprintf(path, size, "%s/%s/%s", logger.logPath, folder.c_str(), file.c_str());
    if (n < 0 || static_cast<size_t>(n) >= size) return 400;
    if (name.ends_with(".ts")) return 0;  // segments never start or refresh a converter

    const std::string_view ownUrl = h.ffmpegUrl ? h.ffmpegUrl : "";
    if (!ownUrl.empty() && !ffmpegUrlAllowed) return 403;
    if (!ownUrl.empty() && !ConverterUrlAllowed(ownUrl)) {
        logger.lprintf(LogUnit::LOG_ERR, "HLS refused converter URL\r\n");
        return 400;
    }
    std::string identity = std::string(jpx       ? "j2k"
                                       : picture ? "jpeg"
                                                 : "hls") +
                           '\n' + h.server + '\n' + std::to_string(h.serverPort) + '\n' + h.source + '\n' +
                           std::string(ownUrl);

    enterTimed(mapLock, "index");
    HLSProcess* process;
    if (auto it = map_.find(folder); it != map_.end()) {
        process = it->second;
        LeaveCriticalSection(&mapLock);
        enterTimed(process->lock, "Proc");
    } else if (map_.size() >= HLS_MAX_ENTRIES) {
        LeaveCriticalSection(&mapLock);
        logger.lprintf(LogUnit::LOG_ERR, "HLS too many converter folders\r\n");
        return 503;
    } else {
        process = new HLSProcess;
        EnterCriticalSection(&process->lock);
        map_.emplace(folder, process);
        LeaveCriticalSection(&mapLock);
        logger.lprintf(LogUnit::LOG_INFO, "Created map %s\r\n", folder.c_str());
    }

    const bool wasActive = process->active;
    if (wasActive && process->identity != identity) {
        LeaveCriticalSection(&process->lock);
        logger.lprintf(LogUnit::LOG_ERR, "HLS folder %s serves another stream\r\n", folder.c_str());
        return 409;
    }
    process->accessed = true;
    const uint32_t t0 = timeGetTime();
    if (!wasActive) {
        process->folder = folder;
        process->identity = std::move(identity);
        process->picture = picture;
        process->jpx = jpx;
        if (!ownUrl.empty()) {
            process->sourceUrl = ownUrl;
        } else {
            std::string query;
            if (!picture)
                query = "intro=" + (h.intro[0] ? PercentEncode(h.intro) : std::string("0")) + "&intra=2000";
            process->sourceUrl = ConverterSourceUrl(h, "127.5.0.4", config.rtspPort, query);
        }
        clearFolder(folder);
        if (!process->MakeActive()) {
            logger.lprintf(LogUnit::LOG_ERR, "HLS Process MakeActive failed\r\n");
            LeaveCriticalSection(&process->lock);
            return 503;
        }
    }
    LeaveCriticalSection(&process->lock);

    // The converter writes the file a while after it starts (a playlist after its first segment).
    bool found = false;
    for (int i = 0; i < 3000 && !found; ++i) {
        if (FILE* f = std::fopen(path, "rbe")) {
            std::fclose(f);
            found = true;
        } else if (!process->active) {
            break;  // the converter ended without writing it
        } else {
            Sleep(5);
        }
    }
    if (const uint32_t took = timeGetTime() - t0; wasActive && took > 100)
        logger.lprintf(LogUnit::LOG_ERR, "HLS File check took %dms\r\n", static_cast<int>(took));
    if (!found) {
        logger.lprintf(LogUnit::LOG_ERR, "HLS converter wrote no %s\r\n", page);
        return 502;
    }
    return 0;
}
