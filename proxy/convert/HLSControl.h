#pragma once
// HLS playlists and JPEG pictures made by converters that write into a folder per stream.
// One HLSProcess per folder owns its converter through a monitor thread: a converter nobody
// asks for during six 2-second periods, or that has run for hlsTimeoutMs, is told to quit.
#include <atomic>
#include <cstddef>
#include <map>
#include <string>

#include "convert/SpawnCmd.h"
#include "core/WindowsIndependent.h"
#include "core/pevents.h"

struct RTSPHeader;

// Folders (HLSControl entries) kept at most; requests for more are refused.
constexpr size_t HLS_MAX_ENTRIES = 256;

class HLSProcess {
public:
    HLSProcess();
    ~HLSProcess();
    HLSProcess(const HLSProcess&) = delete;
    HLSProcess& operator=(const HLSProcess&) = delete;

    // Starts the monitor thread and waits up to 2000 ms for it to start the converter;
    // returns active (false when the thread or the converter could not be started).
    bool MakeActive();
    // Body of the monitor thread ("HLSM"): owns the converter until it is stopped or ends.
    void MonitorThread();

    CRITICAL_SECTION lock;  // held while the converter is started or stopped
    std::atomic<bool> active{false};
    std::atomic<bool> accessed{false};
    bool picture = false;
    bool jpx = false;
    neosmart::neosmart_event_t started = nullptr;
    std::string sourceUrl;
    std::string folder;
    // What the running converter reads (server, port, stream, converter URL): another
    // request whose names fold to the same folder must not get its pictures.
    std::string identity;
    SpawnPipe child;
    std::atomic<bool> monitorRunning{false};  // a monitor thread owns the converter
    std::atomic<bool> quitRequested{false};   // the owner goes away: stop at the next tick
};

class HLSControl {
public:
    HLSControl();
    ~HLSControl();
    HLSControl(const HLSControl&) = delete;
    HLSControl& operator=(const HLSControl&) = delete;

    // For a playlist, segment or picture page: writes the file to serve into path (size
    // bytes) and, for playlists and pictures, starts or refreshes the converter of its
    // folder and waits (about 15 s at most) for the file to appear. ffmpegUrlAllowed says
    // whether the request's own converter URL may be used (its login succeeded). Returns 0
    // when the caller serves path, else the HTTP status to answer: 400 a refused name or URL,
    // 409 the folder serves another stream, 503 no converter could be started, 502 the
    // converter wrote nothing in time.
    int CheckStream(const RTSPHeader& h, const char* page, char* path, size_t size,
                    bool ffmpegUrlAllowed = true);

    size_t entries();

private:
    CRITICAL_SECTION mapLock;
    std::map<std::string, HLSProcess*> map_;
};

extern HLSControl& hlsControl;

// The reason phrase of a status CheckStream returns.
const char* HLSStatusText(int status);
