#include "CameraFeed.h"

#include <algorithm>

#include "ServerMessages.h"

namespace qsim {

CameraFeed::CameraFeed(std::shared_ptr<const ElementaryStream> video,
                       std::shared_ptr<const AudioSource> audio, int fps)
    : video_(std::move(video)), audio_(audio && !audio->frames().empty() ? std::move(audio) : nullptr),
      fps_(fps > 0 ? fps : 25),
      anyIntra_(std::any_of(video_->accessUnits().begin(), video_->accessUnits().end(),
                            [](const AccessUnit& u) { return u.intra; }))
{
}

CameraFeed::~CameraFeed()
{
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& s : shards_) s->thread.join();
}

void CameraFeed::add(std::shared_ptr<FeedSink> sink)
{
    {
        std::lock_guard lock(mu_);
        if (sinkCount_++ == 0) {
            ++epoch_;
            start_ = Clock::now();
        }
        Shard* target = nullptr;
        for (auto& s : shards_)
            if (!target || s->sinks->size() < target->sinks->size()) target = s.get();
        if (!target || (target->sinks->size() >= kSinksPerShard && shards_.size() < kMaxShards)) {
            shards_.push_back(std::make_unique<Shard>());
            target = shards_.back().get();
            target->thread = std::thread([this, target] { run(*target); });
        }
        auto next = std::make_shared<Sinks>(*target->sinks);
        next->push_back(std::move(sink));
        target->sinks = std::move(next);
    }
    wake_.notify_all();
}

void CameraFeed::remove(const FeedSink* sink)
{
    std::lock_guard lock(mu_);
    for (auto& s : shards_) {
        const Sinks& now = *s->sinks;
        const auto it = std::find_if(now.begin(), now.end(), [&](const auto& p) { return p.get() == sink; });
        if (it == now.end()) continue;
        auto next = std::make_shared<Sinks>(now);
        next->erase(next->begin() + (it - now.begin()));
        s->sinks = std::move(next);
        --sinkCount_;
        return;
    }
}

size_t CameraFeed::shards() const
{
    std::lock_guard lock(mu_);
    return shards_.size();
}

// Video and audio interleaved in timestamp order, as one link's run used to send them.
uint64_t CameraFeed::nextUs(const Cursor& c, bool& audioNext) const
{
    const uint64_t videoUs = c.frames * 1000000 / static_cast<uint64_t>(fps_);
    audioNext = audio_ && c.audioUs < videoUs;
    return audioNext ? c.audioUs : videoUs;
}

FeedFrame CameraFeed::take(Cursor& c, bool build) const
{
    FeedFrame f;
    bool audioNext = false;
    f.us = nextUs(c, audioNext);
    if (audioNext) {
        const auto& frames = audio_->frames();
        const AudioFrame& af = frames[c.audio];
        if (build) f.payload = std::make_shared<const std::string>(af.data);
        c.audioUs += af.durationUs;
        c.audio = (c.audio + 1) % frames.size();
    } else {
        const auto& units = video_->accessUnits();
        const AccessUnit& u = units[c.au];
        f.video = true;
        // A file without intra units can only be entered where it starts.
        f.key = c.au == 0 || (anyIntra_ && u.intra);
        if (build) f.payload = std::make_shared<const std::string>(videoPayload(u.nals));
        ++c.frames;
        c.au = (c.au + 1) % units.size();
    }
    return f;
}

void CameraFeed::run(Shard& shard)
{
    std::unique_lock lock(mu_);
    uint64_t epoch = 0;
    bool idle = true;
    Cursor cursor;
    while (!stop_) {
        if (shard.sinks->empty()) {
            idle = true;
            wake_.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        if (idle || epoch != epoch_) {
            // A new clock, or a shard that joins a running one: start at what the camera sends now.
            idle = false;
            epoch = epoch_;
            cursor = Cursor{};
            bool audioNext = false;
            // A frame's worth of slack, so that the sink that started the clock gets its first frame.
            const auto from = now - std::chrono::microseconds(1000000 / fps_);
            while (start_ + std::chrono::microseconds(nextUs(cursor, audioNext)) < from) take(cursor, false);
        }
        bool audioNext = false;
        const auto due = start_ + std::chrono::microseconds(nextUs(cursor, audioNext));
        if (due > now) {
            wake_.wait_until(lock, due);
            continue;
        }
        const FeedFrame frame = take(cursor, true);
        const std::shared_ptr<const Sinks> sinks = shard.sinks;
        lock.unlock();
        for (const auto& s : *sinks) s->offer(frame);
        lock.lock();
    }
}

}  // namespace qsim
