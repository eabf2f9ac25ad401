// Media of every configured camera, loaded once at start and shared read-only by all links.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AudioSource.h"
#include "CameraFeed.h"
#include "ElementaryStream.h"
#include "SimConfig.h"
#include "WholeFile.h"

namespace qsim {

struct CameraMedia {
    CameraConfig cfg;
    std::shared_ptr<const ElementaryStream> video;  // null for cameras without a media file
    std::shared_ptr<const AudioSource> audio;       // null without audio
    std::string jpeg;                               // empty: no snapshot
    std::vector<std::string> nmea;                  // GPS sentences, sent in turn
    PictureSize size;                               // configured, else from the SPS
    // Whether the source sends now: starts as configured, changed by the control file.
    std::shared_ptr<std::atomic<bool>> online;
    // The live source all links of the camera share (null without video).
    std::shared_ptr<CameraFeed> feed;
};

class MediaLibrary {
public:
    bool load(const SimConfig& cfg, std::string& error);
    const CameraMedia* find(std::string_view name) const;
    const std::vector<CameraMedia>& cameras() const { return cams_; }

private:
    std::vector<CameraMedia> cams_;
};

}  // namespace qsim
