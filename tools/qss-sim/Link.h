// One QRPLAY link: a reader that answers requests, and a pump thread that sends the periodic
// messages (PLAYER_REPORT, WAITING_FOR_SOURCE, GPS DATA, EVENT), finishes writes the socket did
// not take at once, and paces the media of runs of the link's own (recordings, --fast, the
// media fault knobs). Live media in real time comes from the camera's feed, shared by all its links.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "CameraFeed.h"
#include "ClientMessages.h"
#include "FrameRecorder.h"
#include "MediaLibrary.h"
#include "SendQueue.h"
#include "SimConfig.h"
#include "ThreadPool.h"

namespace qsim {

class Link : public FeedSink, public std::enable_shared_from_this<Link> {
public:
    // The pump runs on one of threads' threads and holds the link until it ends.
    Link(int fd, int id, std::string peer, const SimConfig& cfg, const MediaLibrary& media,
         FrameRecorder& recorder, ThreadPool& threads);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Reads and answers frames until either side closes, and returns once the pump has ended.
    // Runs on a thread of its own.
    void run();
    // Shuts the socket down from any thread; run() then returns.
    void close(std::string_view reason);
    bool finished() const { return finished_; }
    // The camera's source came back or went away: a link waiting for it gets STREAM_INFO and
    // SI_INIT, a link playing it live goes back to WAITING_FOR_SOURCE. Any thread.
    void sourceChanged(const CameraMedia& cam);
    bool isOn(const CameraMedia& cam);
    int id() const { return id_; }
    // A frame of the camera's feed, on a feed thread; never blocks.
    void offer(const FeedFrame& frame) override;

private:
    using Clock = std::chrono::steady_clock;

    bool readExact(char* out, size_t n);
    void handle(std::string_view frame);
    void dispatch(const ClientRequest& req);
    void reply(const std::string& frame);
    // generation: for media frames, the run they belong to; a frame of an ended run is dropped.
    bool send(std::string_view frame, uint64_t generation = 0);
    void sendPacket(const std::string& frame, uint64_t generation);
    // Returns once no media frame of an ended run can reach the link any more.
    void fenceMediaLocked();
    // Under sendMu_: a frame queued without waiting (counted and recorded as sent).
    void queueLocked(std::string frame);
    void sendFailedLocked();
    // Writes what is queued once the socket takes it; on the pump thread, at most until.
    void flushWhenWritable(std::chrono::steady_clock::time_point until);
    // Whether a run of the selected media takes its frames from the camera's feed.
    bool liveFeedLocked() const;
    void attachLiveLocked(bool withCcuid);
    void detachLiveLocked();

    void onAuthenticate(const ClientRequest& req);
    void onStreamRequest(const ClientRequest& req);
    void onStreamsDescribe();
    void onPassThrough(const ClientRequest& req);
    void onEncoder(const ClientRequest& req);
    void onPlayback(const ClientRequest& req, const CameraMedia& cam);
    void onDownload(const ClientRequest& req, const CameraMedia& cam);

    // Under mu_: describe the selected media (STREAM_INFO, SI_INIT) and start or stop the pump.
    std::string streamInfoFrame() const;
    std::string siInitFrame() const;
    void startRunLocked();
    void stopRunLocked();

    void pump();
    bool nextMediaLocked(std::string& frame, Clock::time_point& due, bool take);

    int fd_;
    const int id_;
    const std::string peer_;
    const SimConfig& cfg_;
    const MediaLibrary& media_;
    FrameRecorder& recorder_;
    ThreadPool& threads_;
    std::mutex sendMu_;  // the socket's writes, queue_ and live_
    SendQueue queue_;
    // A run on the camera's feed: the link's own stream ids and timestamps, from the key frame it
    // started at.
    struct LiveRun {
        bool on = false;
        bool started = false;
        bool behind = false;
        uint64_t originUs = 0;
        uint32_t baseTsMs = 0, lastTsMs = 0;
        uint8_t videoId = 1, audioId = 2;
    } live_;
    std::atomic<long> framesSent_{0};
    std::atomic<long> packetsSent_{0};
    std::atomic<bool> closed_{false};        // no more sends
    std::atomic<bool> serverClosed_{false};  // this side shut the link down
    std::atomic<bool> sendFailed_{false};    // a send failed: the client reset the link
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> runGeneration_{1};  // changes whenever a media run starts or stops
    const Clock::time_point linkStart_ = Clock::now();

    // Shared between the reader and the pump.
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool pumpRunning_ = false;
    std::condition_variable pumpEnded_;
    bool authenticated_ = false;
    const CameraMedia* camera_ = nullptr;
    std::shared_ptr<const ElementaryStream> video_;  // live media or the recording being played
    std::shared_ptr<const AudioSource> audio_;
    bool streaming_ = false;
    bool paused_ = false;
    bool waitingForSource_ = false;
    bool ccuidPending_ = false;
    bool liveRun_ = false;       // the current run is on the camera's feed
    bool liveAttached_ = false;  // and attached to it now
    bool playbackRun_ = false;   // the current run was started by Playback play
    bool outPending_ = false;    // queue_ holds bytes the socket did not take
    uint8_t currentProfile_ = 0;
    uint8_t currentCamera_ = 0;
    size_t auIndex_ = 0, audioIndex_ = 0, nmeaIndex_ = 0;
    uint64_t framesInRun_ = 0, audioUsInRun_ = 0;
    uint32_t baseTsMs_ = 0, lastTsMs_ = 0;
    Clock::time_point runStart_;
    Clock::time_point nextWaiting_ = Clock::time_point::max();
    Clock::time_point nextGps_ = Clock::time_point::max();
    Clock::time_point nextEvent_ = Clock::time_point::max();
};

// Log line on stderr, "qss-sim: " prefixed, one writer at a time.
void simLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qsim
