// The session's media sections of the SDP, from its tracks and the configured payload types.
#include "core/Config.h"
#include "session/Sdp.h"
#include "session/Session.h"

void Session::AddVideoToSDP()
{
    const Track& video = tracks[2];
    sdp::AppendVideo(sdp, sizeof sdp, config.basePayloadType + sdp::VIDEO_PT_OFFSET, video.videoCodec,
                     video.profileLevelId, video.spropParameterSets);
}

void Session::AddAudioToSDP()
{
    Track& audio = tracks[1];
    sdp::AppendAudio(sdp, sizeof sdp, config.basePayloadType + sdp::AUDIO_PT_OFFSET, audio.audioCodec,
                     audio.clockKHz);
}

void Session::AddDataToSDP()
{
    sdp::AppendData(sdp, sizeof sdp, config.basePayloadType + sdp::DATA_PT_OFFSET);
}
