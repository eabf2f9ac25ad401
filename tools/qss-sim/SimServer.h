// The listening server: accepts QRPLAY links and runs each on a thread of its own, taken from
// the threads that earlier links have finished with.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FrameRecorder.h"
#include "Link.h"
#include "MediaLibrary.h"
#include "SimConfig.h"
#include "ThreadPool.h"

namespace qsim {

class SimServer {
public:
    explicit SimServer(SimConfig cfg);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Loads the media, opens the record file, binds and starts accepting.
    bool start(std::string& error);
    // Closes the listener and every link, and waits for their threads.
    void stop();
    int port() const { return port_; }
    const std::string& address() const { return cfg_.bind; }

private:
    void acceptLoop();
    void reapFinished();
    void applyControl();

    SimConfig cfg_;
    MediaLibrary media_;
    FrameRecorder recorder_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex linksMu_;
    std::list<std::shared_ptr<Link>> links_;
    int nextId_ = 1;
    // Last, so that its threads end before what the links use goes.
    ThreadPool threads_{256};
};

}  // namespace qsim
