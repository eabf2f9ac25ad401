#include "Link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "BigEndian.h"
#include "Credentials.h"
#include "Json.h"
#include "Protocol.h"
#include "Recordings.h"
#include "ServerMessages.h"

namespace qsim {
namespace {

std::mutex gLogMu;

std::chrono::milliseconds msOf(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

bool needsLogin(uint8_t type)
{
    return type != msg::Authenticate && type != msg::PlayerInfo && type != msg::PlayerReport &&
           type != msg::ViewerType;
}

const char* errorText(int code)
{
    switch (code) {
    case 0:
        return "Stream not found";
    case 1:
        return "Server busy";
    case 2:
        return "Invalid user name or password";
    case 3:
        return "Camera not available";
    case 4:
        return "Licence limit reached";
    default:
        return "Stream error";
    }
}

}  // namespace

void simLog(const char* fmt, ...)
{
    std::lock_guard lock(gLogMu);
    std::fputs("qss-sim: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

Link::Link(int fd, int id, std::string peer, const SimConfig& cfg, const MediaLibrary& media,
           FrameRecorder& recorder, ThreadPool& threads)
    : fd_(fd), id_(id), peer_(std::move(peer)), cfg_(cfg), media_(media), recorder_(recorder),
      threads_(threads), queue_(cfg.liveBacklogBytes)
{
}

Link::~Link()
{
    // The pump holds the link, so it has ended by now.
    if (fd_ >= 0) ::close(fd_);
}

// Shuts the socket down but keeps the descriptor open, because the thread in run() may still be
// blocked in recv; that call then returns and the loop ends. send() calls this with sendMu_ held,
// so it must not take that lock.
void Link::close(std::string_view reason)
{
    closed_ = true;
    if (serverClosed_.exchange(true)) return;
    simLog("link %d: closing (%.*s)", id_, static_cast<int>(reason.size()), reason.data());
    recorder_.event(id_, "server close", ",\"reason\":" + jsonString(reason));
    ::shutdown(fd_, SHUT_RDWR);
}

// recv may deliver fewer bytes than asked, so it repeats until n have arrived. False means the
// peer closed or the socket failed.
bool Link::readExact(char* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

void Link::run()
{
    simLog("link %d: open from %s", id_, peer_.c_str());
    recorder_.event(id_, "open", ",\"peer\":" + jsonString(peer_));
    {
        std::lock_guard lock(mu_);
        pumpRunning_ = true;
    }
    threads_.run([self = shared_from_this()] {
        self->pump();
        std::lock_guard lock(self->mu_);
        self->pumpRunning_ = false;
        self->pumpEnded_.notify_all();
    });
    std::string frame;
    const char* why = "peer closed";
    while (true) {
        if (cfg_.faults.readDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.faults.readDelayMs));
            // As a server that learns of a reset before it has read the link: what the client
            // queued before the reset is lost.
            if (sendFailed_) {
                why = "reset by peer";
                break;
            }
        }
        char len[4];
        if (!readExact(len, 4)) break;
        const uint32_t n = getU32(std::string_view(len, 4), 0);
        if (n == 0) {
            recorder_.event(id_, "empty frame");
            continue;
        }
        if (n & 0x80000000u) {
            // A length with its top bit set carries no body and is skipped, as an empty frame is.
            recorder_.event(id_, "top-bit length", ",\"value\":" + std::to_string(n));
            continue;
        }
        if (n > kMaxClientFrame) {
            simLog("link %d: refused frame of %u bytes (limit %u)", id_, n, kMaxClientFrame);
            recorder_.event(id_, "oversized frame", ",\"len\":" + std::to_string(n));
            why = "oversized frame";
            break;
        }
        frame.assign(len, 4);
        frame.resize(4 + n);
        if (!readExact(frame.data() + 4, n)) {
            recorder_.event(id_, "truncated frame", ",\"len\":" + std::to_string(n));
            break;
        }
        handle(frame);
    }
    {
        std::unique_lock lock(mu_);
        stop_ = true;
        detachLiveLocked();
        wake_.notify_all();
        pumpEnded_.wait(lock, [this] { return !pumpRunning_; });
    }
    if (serverClosed_) why = "by server";
    simLog("link %d: closed (%s), %ld frames sent", id_, why, framesSent_.load());
    recorder_.event(id_, "close",
                    std::string(",\"reason\":") + jsonString(why) +
                        ",\"frames_sent\":" + std::to_string(framesSent_.load()));
    closed_ = true;
    finished_ = true;
}

// Records a complete frame before judging it, so refused ones show up in the record too. A frame
// that breaks its layout is answered only when it was an AUTHENTICATE; otherwise it is just
// logged.
void Link::handle(std::string_view frame)
{
    const ClientRequest req = decodeClientRequest(frame.substr(4));
    recorder_.received(id_, frame, req);
    if (!req.error.empty()) {
        simLog("link %d: refused %s: %s", id_, messageName(req.type).c_str(), req.error.c_str());
        if (req.type == msg::Authenticate) reply(buildError(2, "Malformed AUTHENTICATE"));
        return;
    }
    bool loggedIn;
    {
        std::lock_guard lock(mu_);
        loggedIn = authenticated_;
    }
    if (!loggedIn && needsLogin(req.type)) {
        simLog("link %d: %s before AUTHENTICATE", id_, messageName(req.type).c_str());
        reply(buildError(2, "Not authenticated"));
        return;
    }
    dispatch(req);
}

void Link::dispatch(const ClientRequest& req)
{
    switch (req.type) {
    case msg::Authenticate:
        onAuthenticate(req);
        break;
    case msg::StreamRequest:
        onStreamRequest(req);
        break;
    case msg::StreamsDescribe:
        onStreamsDescribe();
        break;
    case msg::StartStreaming: {
        // A start while a run is going is ignored; a paused run is resumed by startRunLocked.
        std::lock_guard lock(mu_);
        if (!camera_ || waitingForSource_ || !video_)
            simLog("link %d: STARTSTREAMING without a live stream", id_);
        else if (!streaming_ || paused_)
            startRunLocked();
        break;
    }
    case msg::StopStreaming: {
        std::lock_guard lock(mu_);
        stopRunLocked();
        break;
    }
    case msg::PlayerReport:
        if (cfg_.answerKeepAlive) reply(buildPlayerReport(static_cast<uint32_t>(framesSent_.load()), 0));
        break;
    case msg::PassThroughV2:
        onPassThrough(req);
        break;
    case msg::EncoderMessage:
        onEncoder(req);
        break;
    default:
        break;  // PLAYER_INFO, VIEWER_TYPE_MSG, INTRA_REQUEST_MSG: recorded only
    }
}

// Runs on the reading thread and must be called without mu_, or the delay and a slow write would
// hold up the pump.
void Link::reply(const std::string& frame)
{
    if (cfg_.faults.replyDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.faults.replyDelayMs));
    send(frame);
}

bool Link::send(std::string_view frame, uint64_t generation)
{
    std::unique_lock lock(sendMu_);
    if (closed_) return false;
    if (generation != 0 && generation != runGeneration_) return false;
    // Behind whatever is queued, and back only once written: the sender waits as on a blocking
    // socket, without holding the lock the camera's feed needs.
    const uint64_t number = queue_.pushControl(std::string(frame));
    while (true) {
        if (queue_.flush(fd_) == SendQueue::Flush::Failed) {
            sendFailedLocked();
            return false;
        }
        if (queue_.sent(number)) break;
        if (closed_) return false;
        lock.unlock();
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 200);
        lock.lock();
    }
    if (frame.size() >= 5 && static_cast<uint8_t>(frame[4]) != msg::PacketData) recorder_.sent(id_, frame);
    const long sent = ++framesSent_;
    if (cfg_.faults.closeAfterFrames > 0 && sent >= cfg_.faults.closeAfterFrames) {
        close("close_after_frames");
    }
    return true;
}

// Media frames pass the fault knobs that are counted in PACKET_DATA frames.
void Link::sendPacket(const std::string& frame, uint64_t generation)
{
    const Faults& f = cfg_.faults;
    // Counts from 1 over the whole link, not per run, so a knob left at 0 never matches.
    const long k = ++packetsSent_;
    if (k == f.emptyFrameAt) send(std::string(4, '\0'));
    if (k == f.topBitAt) send(std::string{'\x80', 0, 0, 0x10});
    if (k == f.oversizeAt) {
        std::string filler(static_cast<size_t>(f.oversizeBytes), '\xff');
        uint8_t id = 1;
        uint32_t ts = 0;
        {
            // The extra frame takes the stream's video id and last video timestamp. Its NAL header
            // is one byte in H.264, 0x0c & 0x1F = 12, and two in H.265, 0x4c >> 1 = 38.
            std::lock_guard lock(mu_);
            const bool h264 = !video_ || video_->codec() == VideoCodec::H264;
            filler[0] = h264 ? '\x0c' : '\x4c';  // a filler-data NAL unit
            if (!h264) filler[1] = '\x01';
            if (camera_) id = camera_->cfg.videoId;
            ts = lastTsMs_;
        }
        send(buildPacketData(id, ts, videoPayload({filler})), generation);
    }
    // The length field still announces the full frame, so the client meets the end of the
    // connection in the middle of it.
    if (k == f.truncateAt) {
        send(std::string_view(frame).substr(0, frame.size() / 2));
        close("truncate_at");
        return;
    }
    send(frame, generation);
}

void Link::fenceMediaLocked()
{
    // A media frame already being written finishes before the lock is ours; later ones see the new
    // run, and live frames not begun are dropped.
    std::lock_guard fence(sendMu_);
    ++runGeneration_;
    if (live_.on && live_.started) lastTsMs_ = live_.lastTsMs;
    live_.on = false;
    queue_.dropUnsentMedia();
}

void Link::sendFailedLocked()
{
    closed_ = true;
    sendFailed_ = true;
}

void Link::queueLocked(std::string frame)
{
    if (closed_) return;
    if (frame.size() >= 5 && static_cast<uint8_t>(frame[4]) != msg::PacketData) recorder_.sent(id_, frame);
    queue_.pushControl(std::move(frame));
    ++framesSent_;
    if (queue_.flush(fd_) == SendQueue::Flush::Failed) sendFailedLocked();
}

void Link::offer(const FeedFrame& f)
{
    {
        std::lock_guard lock(sendMu_);
        if (closed_ || !live_.on) return;
        if (!live_.started) {
            if (!f.video || !f.key) return;  // a stream is entered at a key frame
            live_.started = true;
            live_.originUs = f.us;
        }
        const auto ts = live_.baseTsMs + static_cast<uint32_t>((f.us - live_.originUs) / 1000);
        const auto size = static_cast<uint32_t>(f.payload->size());
        if (!queue_.pushMedia(packetDataHead(f.video ? live_.videoId : live_.audioId, ts, size), f.payload,
                              f.video && f.key)) {
            if (!live_.behind)
                simLog("link %d: %zu bytes behind, live media skipped to the next key frame", id_,
                       queue_.bytes());
            live_.behind = true;
            return;
        }
        if (live_.behind)
            simLog("link %d: live media resumed at a key frame, %llu frames skipped so far", id_,
                   static_cast<unsigned long long>(queue_.dropped()));
        live_.behind = false;
        if (f.video) live_.lastTsMs = ts;
        ++framesSent_;
        if (queue_.flush(fd_) == SendQueue::Flush::Failed) sendFailedLocked();
        if (queue_.empty() || closed_) return;
    }
    // The socket is full: the pump thread finishes the write when it can.
    {
        std::lock_guard lock(mu_);
        outPending_ = true;
    }
    wake_.notify_all();
}

void Link::flushWhenWritable(Clock::time_point until)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 50)));
    std::lock_guard lock(sendMu_);
    if (!closed_ && queue_.flush(fd_) == SendQueue::Flush::Failed) sendFailedLocked();
}

bool Link::liveFeedLocked() const
{
    const Faults& f = cfg_.faults;
    return camera_ && camera_->feed && video_ == camera_->video && !playbackRun_ && !cfg_.fast &&
           f.closeAfterFrames <= 0 && f.truncateAt <= 0 && f.topBitAt <= 0 && f.oversizeAt <= 0 &&
           f.emptyFrameAt <= 0;
}

void Link::attachLiveLocked(bool withCcuid)
{
    {
        std::lock_guard lock(sendMu_);
        if (withCcuid) queueLocked(buildCcuid(camera_->cfg.name, camera_->cfg.ccuid));
        live_.on = true;
        live_.started = false;
        live_.baseTsMs = baseTsMs_;
        live_.videoId = camera_->cfg.videoId;
        live_.audioId = camera_->cfg.audioId;
        outPending_ = !queue_.empty() && !closed_;
    }
    camera_->feed->add(shared_from_this());
    liveAttached_ = true;
}

void Link::detachLiveLocked()
{
    if (!liveAttached_) return;
    camera_->feed->remove(this);
    liveAttached_ = false;
    // A frame the feed is handing out right now finds the run over.
    std::lock_guard lock(sendMu_);
    if (live_.on && live_.started) lastTsMs_ = live_.lastTsMs;
    live_.on = false;
}

void Link::onAuthenticate(const ClientRequest& req)
{
    const AuthResult r = checkCredentials(cfg_.users, req.user, req.password, req.created, req.nonce);
    simLog("link %d: AUTHENTICATE user '%s'%s: %s", id_, req.user.c_str(),
           req.hasDigestFields ? " (digest)" : "", authResultText(r));
    if (r != AuthResult::Accepted) {
        {
            std::lock_guard lock(mu_);
            authenticated_ = false;  // a failed login also ends an earlier one on this link
        }
        reply(buildError(2, "Invalid user name or password"));
        return;
    }
    {
        std::lock_guard lock(mu_);
        authenticated_ = true;
    }
    reply(buildQssVersion(cfg_.versionMajor, cfg_.versionMinor, cfg_.versionPatch));
}

void Link::onStreamRequest(const ClientRequest& req)
{
    const CameraMedia* cam = media_.find(req.name);
    if (!cam) {
        simLog("link %d: STREAM_REQUEST for unknown stream '%s'", id_, req.name.c_str());
        reply(buildError(0, std::string(errorText(0)) + ": " + req.name));
        return;
    }
    if (cam->cfg.errorCode >= 0) {
        reply(buildError(cam->cfg.errorCode, errorText(cam->cfg.errorCode)));
        return;
    }
    std::string info, init;
    {
        std::lock_guard lock(mu_);
        stopRunLocked();
        camera_ = cam;
        currentCamera_ = cam->cfg.cameras.empty() ? 0 : cam->cfg.cameras.front().id;
        const auto now = Clock::now();
        nextGps_ = cam->nmea.empty() ? Clock::time_point::max() : now + msOf(cfg_.gpsIntervalS);
        nextEvent_ = cfg_.eventIntervalS > 0 ? now + msOf(cfg_.eventIntervalS) : Clock::time_point::max();
        if (!*cam->online) {
            waitingForSource_ = true;
            video_.reset();
            audio_.reset();
            nextWaiting_ = now;  // the pump sends the first one at once
            wake_.notify_all();
            return;
        }
        waitingForSource_ = false;
        nextWaiting_ = Clock::time_point::max();
        video_ = cam->video;
        audio_ = cam->audio;
        info = streamInfoFrame();
        init = siInitFrame();
    }
    wake_.notify_all();
    reply(info);
    reply(init);
}

void Link::sourceChanged(const CameraMedia& cam)
{
    std::string info, init;
    {
        std::lock_guard lock(mu_);
        if (camera_ != &cam) return;
        if (*cam.online && waitingForSource_ && cam.video) {
            waitingForSource_ = false;
            nextWaiting_ = Clock::time_point::max();
            video_ = cam.video;
            audio_ = cam.audio;
            info = streamInfoFrame();
            init = siInitFrame();
        } else if (!*cam.online && !waitingForSource_ && video_ == cam.video) {
            stopRunLocked();
            video_.reset();
            audio_.reset();
            waitingForSource_ = true;
            nextWaiting_ = Clock::now();
        }
    }
    wake_.notify_all();
    if (!info.empty()) {
        reply(info);
        reply(init);
    }
}

bool Link::isOn(const CameraMedia& cam)
{
    std::lock_guard lock(mu_);
    return camera_ == &cam;
}

void Link::onStreamsDescribe()
{
    std::vector<StreamEntry> entries;
    for (const auto& cam : media_.cameras())
        entries.push_back(
            {cam.cfg.title.empty() ? "Camera " + cam.cfg.name : cam.cfg.title, cam.cfg.name, *cam.online});
    reply(buildAvailableStreams(entries));
}

void Link::onPassThrough(const ClientRequest& req)
{
    // A unique_lock, so that the branches below can release mu_ before replying. Camera, Profile
    // and PTZ are just stored or logged, need no stream and get no reply.
    std::unique_lock lock(mu_);
    switch (req.sub) {
    case passthru::Camera:
        currentCamera_ = req.value;
        simLog("link %d: camera %u selected", id_, req.value);
        return;
    case passthru::Profile:
        currentProfile_ = req.value;
        simLog("link %d: profile %u selected", id_, req.value);
        return;
    case passthru::Ptz:
        simLog("link %d: PTZ command %u %u %u", id_, req.ptz[0], req.ptz[1], req.ptz[2]);
        return;
    default:
        break;
    }
    if (!camera_) {
        lock.unlock();
        reply(buildError(0, "No stream selected"));
        return;
    }
    const CameraMedia& cam = *camera_;
    if (req.sub == passthru::Capabilities) {
        CapabilityInfo caps;
        caps.bytes[1] = cam.jpeg.empty() ? 0 : 1;
        caps.ptzMask = cam.cfg.ptzMask;
        caps.profiles = cam.cfg.profiles;
        caps.currentProfile = currentProfile_;
        for (const auto& c : cam.cfg.cameras) caps.cameras.emplace_back(c.id, c.name);
        caps.currentCamera = currentCamera_;
        lock.unlock();
        reply(buildCapabilities(caps));
    } else if (req.sub == passthru::Snapshot) {
        lock.unlock();
        if (cam.jpeg.empty())
            reply(buildError(1, "Snapshot not available"));
        else
            reply(buildSnapshot(cam.cfg.name, cam.jpeg));
    }
}

// Works on the stream named in the request, which need not be the one selected on this link.
void Link::onEncoder(const ClientRequest& req)
{
    const CameraMedia* cam = media_.find(req.name);
    if (!cam) {
        reply(buildError(0, std::string(errorText(0)) + ": " + req.name));
        return;
    }
    switch (req.sub) {
    case encoder::FileList: {
        const std::string text = fileListText(cam->cfg, cam->size.width, cam->size.height);
        simLog("link %d: FileList of '%s' for range '%s' (%zu bytes, format %d)", id_, req.name.c_str(),
               req.range.c_str(), text.size(), cam->cfg.fileListFormat);
        reply(buildFileList(cam->cfg.name, cam->cfg.fileListFormat, text));
        break;
    }
    case encoder::Download:
        onDownload(req, *cam);
        break;
    case encoder::Playback:
        onPlayback(req, *cam);
        break;
    default:
        break;
    }
}

void Link::onDownload(const ClientRequest& req, const CameraMedia& cam)
{
    std::string data;
    bool found = false;
    // The path comes from the listing; the requested text is only compared with its names, so a
    // file outside the camera's list is not opened.
    if (isPlainFileName(req.text))
        for (const auto& f : listRecordings(cam.cfg.recordings))
            if (f.name == req.text) found = readWholeFile(f.path, data);
    if (!found) {
        simLog("link %d: Download of '%s' from '%s': no such recording", id_, req.text.c_str(),
               cam.cfg.name.c_str());
        reply(buildDownloadMissing(cam.cfg.name));
        return;
    }
    const size_t part = cfg_.downloadPartBytes;
    // Rounds up, with at least one part so that an empty file is answered as well: 2500 bytes in
    // parts of 1000 give 3 parts, the last of 500 bytes. downloadPartBytes must not be 0.
    const auto parts = static_cast<uint32_t>(std::max<size_t>(1, (data.size() + part - 1) / part));
    simLog("link %d: Download of '%s': %zu bytes in %u parts", id_, req.text.c_str(), data.size(), parts);
    for (uint32_t i = 0; i < parts && !closed_; ++i)
        reply(buildDownloadPart(cam.cfg.name, static_cast<uint32_t>(data.size()), parts, i,
                                std::string_view(data).substr(i * part, part)));
}

void Link::onPlayback(const ClientRequest& req, const CameraMedia& cam)
{
    if (req.value == 0 || req.value == 2) {
        std::lock_guard lock(mu_);
        if (req.value == 0)
            stopRunLocked();
        else {
            paused_ = true;
            detachLiveLocked();
            fenceMediaLocked();
        }
        simLog("link %d: Playback %s", id_, req.value == 0 ? "STOP" : "PAUSE");
        return;
    }
    // The recording that starts at the given time, else the first one after it; the sim plays the
    // recording's elementary-stream companion (same base name, .h264/.h265) or the camera's live media.
    const RecordingDate start{req.year, req.month, req.day, req.hour, req.minute, req.second};
    std::string chosen;
    for (const auto& f : listRecordings(cam.cfg.recordings))
        if (f.date && *f.date >= start) {
            chosen = f.path;
            break;
        }
    std::shared_ptr<const ElementaryStream> video = cam.video;
    if (!chosen.empty()) {
        const std::string base = chosen.substr(0, chosen.rfind('.'));
        for (const char* ext : {".h264", ".h265"}) {
            auto es = std::make_shared<ElementaryStream>();
            std::string error;
            const VideoCodec codec = std::string_view(ext) == ".h264" ? VideoCodec::H264 : VideoCodec::H265;
            if (es->load(base + ext, codec, error)) {
                video = std::move(es);
                break;
            }
        }
    }
    simLog("link %d: Playback of '%s' from %04d-%02d-%02d %02d:%02d:%02d: %s", id_, cam.cfg.name.c_str(),
           req.year, req.month, req.day, req.hour, req.minute, req.second,
           chosen.empty() ? "live media" : chosen.c_str());
    if (!video) {
        reply(buildError(0, "No recording"));
        return;
    }
    std::string info, init;
    {
        std::lock_guard lock(mu_);
        stopRunLocked();
        camera_ = &cam;
        waitingForSource_ = false;
        video_ = std::move(video);
        audio_.reset();
        info = streamInfoFrame();
        init = siInitFrame();
    }
    reply(info);
    reply(init);
    std::lock_guard lock(mu_);
    playbackRun_ = true;
    startRunLocked();
}

std::string Link::streamInfoFrame() const
{
    const CameraConfig& c = camera_->cfg;
    VideoDesc v;
    v.id = c.videoId;
    v.first = video_->codec() == VideoCodec::H264 ? 1 : 2;
    const PictureSize size = video_ == camera_->video ? camera_->size : video_->size();
    v.width = size.width;
    v.height = size.height;
    v.intervalMs = static_cast<uint32_t>(1000 / c.fps);
    AudioDesc a{c.audioId, c.audioCodec};
    return buildStreamInfo(v, audio_ ? &a : nullptr, cfg_.faults.bogusInfoCount);
}

std::string Link::siInitFrame() const
{
    return buildSiInit(video_->parameterSets(), cfg_.faults.bogusInitCount);
}

void Link::startRunLocked()
{
    fenceMediaLocked();
    if (streaming_ && paused_ && liveRun_) {
        // The live camera went on meanwhile: back at its next key frame, timestamps continuing.
        paused_ = false;
        baseTsMs_ = lastTsMs_ + static_cast<uint32_t>(1000 / camera_->cfg.fps);
        attachLiveLocked(false);
        return;
    }
    if (streaming_ && paused_) {
        paused_ = false;
        // Resume on the same clock: shift the run start by the pause.
        runStart_ = Clock::now() - std::chrono::milliseconds(lastTsMs_ - baseTsMs_);
        wake_.notify_all();
        return;
    }
    streaming_ = true;
    paused_ = false;
    liveRun_ = liveFeedLocked();
    if (liveRun_) {
        attachLiveLocked(true);
        return;
    }
    ccuidPending_ = true;
    auIndex_ = audioIndex_ = 0;
    framesInRun_ = audioUsInRun_ = 0;
    runStart_ = Clock::now();
    wake_.notify_all();
}

void Link::stopRunLocked()
{
    if (!streaming_) return;
    detachLiveLocked();
    fenceMediaLocked();
    streaming_ = false;
    paused_ = false;
    liveRun_ = false;
    playbackRun_ = false;
    // Timestamps keep rising across runs on one link.
    baseTsMs_ = lastTsMs_ + static_cast<uint32_t>(1000 / (camera_ ? camera_->cfg.fps : 25));
}

// The next media frame in timestamp order (video and audio interleaved), and when it is due.
bool Link::nextMediaLocked(std::string& frame, Clock::time_point& due, bool take)
{
    if (!streaming_ || paused_ || liveRun_ || !video_ || !camera_) return false;
    const CameraConfig& c = camera_->cfg;
    const uint64_t videoUs = framesInRun_ * 1000000 / static_cast<uint64_t>(c.fps);
    const bool audioFirst = audio_ && audioUsInRun_ < videoUs;
    const uint64_t us = audioFirst ? audioUsInRun_ : videoUs;
    due = runStart_ + std::chrono::microseconds(us);
    if (!take) return true;
    const uint32_t ts = baseTsMs_ + static_cast<uint32_t>(us / 1000);
    if (audioFirst) {
        const auto& frames = audio_->frames();
        const AudioFrame& af = frames[audioIndex_];
        frame = buildPacketData(c.audioId, ts, af.data);
        audioUsInRun_ += af.durationUs;
        audioIndex_ = (audioIndex_ + 1) % frames.size();
    } else {
        const auto& units = video_->accessUnits();
        frame = buildPacketData(c.videoId, ts, videoPayload(units[auIndex_].nals));
        ++framesInRun_;
        auIndex_ = (auIndex_ + 1) % units.size();
        lastTsMs_ = ts;
    }
    return true;
}

void Link::pump()
{
    auto nextReport =
        cfg_.reportIntervalS > 0 ? linkStart_ + msOf(cfg_.reportIntervalS) : Clock::time_point::max();
    const auto closeAt = cfg_.faults.closeAfterSeconds > 0 ? linkStart_ + msOf(cfg_.faults.closeAfterSeconds)
                                                           : Clock::time_point::max();
    std::unique_lock lock(mu_);
    while (!stop_) {
        const auto now = Clock::now();
        if (now >= closeAt) {
            lock.unlock();
            close("close_after_seconds");
            lock.lock();
            break;
        }
        std::vector<std::string> periodic;
        if (now >= nextReport) {
            periodic.push_back(
                buildPlayerReport(static_cast<uint32_t>(framesSent_.load()),
                                  static_cast<uint32_t>((now - linkStart_) / std::chrono::seconds(1))));
            nextReport = std::max(nextReport + msOf(cfg_.reportIntervalS), now);
        }
        if (waitingForSource_ && now >= nextWaiting_) {
            periodic.push_back(buildWaitingForSource());
            nextWaiting_ = now + msOf(cfg_.waitingIntervalS);
        }
        if (camera_ && !camera_->nmea.empty() && now >= nextGps_) {
            const auto& lines = camera_->nmea;
            const auto ms = static_cast<uint32_t>((now - linkStart_) / std::chrono::milliseconds(1));
            periodic.push_back(buildGpsData(camera_->cfg.name, lines[nmeaIndex_ % lines.size()], ms));
            ++nmeaIndex_;
            nextGps_ = now + msOf(cfg_.gpsIntervalS);
        }
        if (camera_ && now >= nextEvent_) {
            periodic.push_back(buildEvent(camera_->cfg.name, "motion"));
            nextEvent_ = now + msOf(cfg_.eventIntervalS);
        }
        std::string ccuid;
        if (ccuidPending_ && streaming_ && camera_) {
            ccuid = buildCcuid(camera_->cfg.name, camera_->cfg.ccuid);
            ccuidPending_ = false;
        }
        std::string media;
        const uint64_t generation = runGeneration_;
        Clock::time_point due = Clock::time_point::max();
        const bool haveMedia = nextMediaLocked(media, due, false) && (cfg_.fast || due <= now) &&
                               nextMediaLocked(media, due, true);
        if (periodic.empty() && ccuid.empty() && !haveMedia) {
            auto until = std::min({nextReport, closeAt, due,
                                   waitingForSource_ ? nextWaiting_ : Clock::time_point::max(),
                                   camera_ ? std::min(nextGps_, nextEvent_) : Clock::time_point::max()});
            until = std::min(until, now + std::chrono::seconds(1));
            if (outPending_) {
                lock.unlock();
                flushWhenWritable(until);
                lock.lock();
                std::lock_guard sending(sendMu_);
                outPending_ = !queue_.empty() && !closed_;
                continue;
            }
            wake_.wait_until(lock, until);
            continue;
        }
        lock.unlock();
        for (const auto& f : periodic) send(f);
        if (!ccuid.empty()) send(ccuid);
        if (haveMedia) sendPacket(media, generation);
        lock.lock();
    }
}

}  // namespace qsim
