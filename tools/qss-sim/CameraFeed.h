// One camera's live source: its media is paced in real time once, however many links watch it,
// and every frame is handed to each of them. A link keeps its own stream state (stream ids,
// timestamps, where it started); the feed only says what the camera sends now. The links are
// spread over a few sender threads (shards), all on the camera's one clock, so that the copies
// into many sockets do not delay the camera's pace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioSource.h"
#include "ElementaryStream.h"

namespace qsim {

struct FeedFrame {
    bool video = false;
    bool key = false;  // an intra access unit, or the file's first (where the loop starts)
    uint64_t us = 0;   // camera time since the feed's clock started
    std::shared_ptr<const std::string> payload;  // the PACKET_DATA payload
};

class FeedSink {
public:
    virtual ~FeedSink() = default;
    // Every frame the camera sends while the sink is attached, on a feed thread. Must not block.
    virtual void offer(const FeedFrame& frame) = 0;
};

class CameraFeed {
public:
    static constexpr size_t kSinksPerShard = 250;
    static constexpr size_t kMaxShards = 8;

    CameraFeed(std::shared_ptr<const ElementaryStream> video, std::shared_ptr<const AudioSource> audio,
               int fps);
    ~CameraFeed();
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // The first sink of an idle feed starts the camera's clock at the file's first frame; the
    // clock stops when the last one leaves.
    void add(std::shared_ptr<FeedSink> sink);
    void remove(const FeedSink* sink);
    size_t shards() const;

private:
    using Clock = std::chrono::steady_clock;
    using Sinks = std::vector<std::shared_ptr<FeedSink>>;
    struct Cursor {
        size_t au = 0, audio = 0;
        uint64_t frames = 0, audioUs = 0;
    };
    struct Shard {
        std::shared_ptr<const Sinks> sinks = std::make_shared<Sinks>();
        std::thread thread;
    };

    uint64_t nextUs(const Cursor& c, bool& audioNext) const;
    // The next frame (its payload only when build), and the cursor moved past it.
    FeedFrame take(Cursor& c, bool build) const;
    void run(Shard& shard);

    const std::shared_ptr<const ElementaryStream> video_;
    const std::shared_ptr<const AudioSource> audio_;
    const int fps_;
    const bool anyIntra_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    size_t sinkCount_ = 0;
    uint64_t epoch_ = 0;  // a new clock each time an idle feed gets a sink
    Clock::time_point start_;
    std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace qsim
