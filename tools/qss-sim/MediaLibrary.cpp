/*
 * Turns the configured cameras into loaded media in one pass and answers lookups by camera name.
 * Each camera is built completely before it joins the list, and the first file that fails ends the
 * load with its reason in the error text, so later cameras are not tried.
 */
#include "MediaLibrary.h"

#include <fstream>

namespace qsim {

bool MediaLibrary::load(const SimConfig& cfg, std::string& error)
{
    cams_.clear();
    for (const auto& cam : cfg.cameras) {
        CameraMedia m;
        m.cfg = cam;
        m.online = std::make_shared<std::atomic<bool>>(cam.online);
        if (!cam.media.empty()) {
            auto video = std::make_shared<ElementaryStream>();
            if (!video->load(cam.media, cam.codec, error)) return false;
            m.size = video->size();
            m.video = std::move(video);
        }
        // A configured dimension replaces the one taken from the video, each on its own; zero
        // means not configured.
        if (cam.width) m.size.width = cam.width;
        if (cam.height) m.size.height = cam.height;
        if (!cam.audio.empty() && cam.audioCodec != 0) {
            auto audio = std::make_shared<AudioSource>();
            if (!audio->load(cam.audio, cam.audioCodec, error)) return false;
            m.audio = std::move(audio);
        }
        if (m.video) m.feed = std::make_shared<CameraFeed>(m.video, m.audio, cam.fps);
        if (!cam.snapshot.empty() && !readWholeFile(cam.snapshot, m.jpeg)) {
            error = "cannot read snapshot " + cam.snapshot;
            return false;
        }
        if (!cam.nmea.empty()) {
            std::ifstream in(cam.nmea);
            if (!in) {
                error = "cannot read NMEA file " + cam.nmea;
                return false;
            }
            std::string line;
            // Lines that do not start with $ are skipped and do not count towards the limit.
            while (std::getline(in, line) && m.nmea.size() < 100000) {
                while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
                if (line.starts_with("$")) m.nmea.push_back(line);
            }
        }
        cams_.push_back(std::move(m));
    }
    return true;
}

// The pointer refers to an element of cams_, so it does not survive another load().
const CameraMedia* MediaLibrary::find(std::string_view name) const
{
    for (const auto& cam : cams_)
        if (cam.cfg.name == name) return &cam;
    return nullptr;
}

}  // namespace qsim
