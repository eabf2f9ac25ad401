#pragma once
// Reading an ONVIF SOAP request: the command and the group that says how it is served,
// the WS-Security UsernameToken, the profile token and the template parameters.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "parse/RTSPHeader.h"
#include "session/PtzControl.h"

enum class OnvifGroup {
    Time,          // answered at once, no credentials needed
    Static,        // the command's file
    Status,        // GetStatus: the PTZ or the imaging file
    StreamUri,     // the token's stream
    StreamList,    // every stream of the slot's server
    Capabilities,  // like StreamList, with the Category parameter
    OneProfile,    // the token's stream, with its capabilities
    Snapshot,      // the token's stream, no stream list
    Ptz,           // a passthrough message upstream
    Sync,          // the intra-frame request
};

struct OnvifCommand {
    const char* name;  // canonical spelling, which names the answer file
    OnvifGroup group;
};

// The command of that name (compared without regard to case); null when unknown or when
// the name is not 1 to 64 letters, digits or underscores.
const OnvifCommand* ONVIF_FindCommand(std::string_view name);

// Local name of Body's first child (the command as sent); empty when there is none or
// it does not fit out.
void ONVIF_CommandName(const char* soap, char* out, size_t size);

// How the UsernameToken carried the password.
enum class OnvifPassword { None, Text, Digest };

// The UsernameToken into h.user, h.password, h.authNonce and h.authCreated (cleared
// first): "user:password" in Username alone, else Username, Password, Nonce and Created.
// The password stays as sent; whether it is a digest comes from the Password's Type.
OnvifPassword ONVIF_ReadCredentials(const char* soap, RTSPHeader& h);

// The first of "<cmd>.ProfileToken", ".ConfigurationToken", ".VideoSourceToken",
// ".NodeToken" in the body (cmd as sent); false when none is there or it is longer than
// 99 characters.
bool ONVIF_ProfileToken(const char* soap, const char* command, char (&token)[100]);

// A token "host:stream" sets both (the host under the same name rules as RTSP URLs,
// the port the slot's default), a token "stream" the stream only; h.server and
// h.serverPort hold the slot's defaults on entry.
void ONVIF_ApplyToken(const char* token, RTSPHeader& h);

// "2026-12-14T18:44:48Z", with optional fractions and "+hh:mm"/"-hh:mm" (no zone: UTC).
bool ONVIF_ParseCreated(std::string_view text, time_t& out);

// What a PTZ, preset or synchronisation command sends once the link is verified.
struct OnvifPlan {
    bool ptzMove = false;  // a PTZ message with move
    PtzMove move;
    bool zoomStop = false;    // Stop: held back shortly after a fresh zoom
    bool continuous = false;  // ContinuousMove: repeats are dropped through ptz_map
    int camera = -1;          // camera select
    int profile = -1;         // encoder profile select
    bool intra = false;       // intra-frame request
};

// WS-Security digests: a Created more than WINDOW_S off the clock, or the same nonce and
// Created seen again within the window, are refused.
class WsSecurityReplayCache {
public:
    static constexpr time_t WINDOW_S = 300;
    static constexpr size_t MAX_ENTRIES = 20000;
    enum class Verdict { Fresh, Stale, Replayed };
    Verdict check(std::string_view nonce, std::string_view created, time_t now);
    void clear();

private:
    std::mutex lock_;
    std::multimap<time_t, std::string> byTime_;
    std::map<std::string, time_t> seen_;
};

extern WsSecurityReplayCache wsSecurityReplays;
