// libFuzzer target: any POST body through everything the ONVIF service reads from it
// before a link is opened (command, credentials, tokens, PTZ values), and any datagram
// through the discovery responder's check; fields must stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/CharRules.h"
#include "session/OnvifDiscovery.h"
#include "session/OnvifRequest.h"
#include "session/PtzControl.h"

namespace {

template <size_t N> void checkTerminated(const char (&field)[N])
{
    if (strnlen(field, N) >= N) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logger.outputs = 0;
    config.webPortCount = 2;
    copyField(config.webPorts[0], "80");
    copyField(config.webPorts[1], "8080");
    copyField(config.slotServerHosts[0], "qss");
    copyField(config.slotServerHosts[1], "qss2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    auto h = std::make_unique<RTSPHeader>();
    ONVIF_ReadCredentials(text.c_str(), *h);
    char command[80];
    ONVIF_CommandName(text.c_str(), command, sizeof command);
    checkTerminated(command);
    ONVIF_FindCommand(command);
    char token[100];
    if (ONVIF_ProfileToken(text.c_str(), command, token)) ONVIF_ApplyToken(token, *h);
    SafetyCheck(h->server, "");
    SafetyCheck(h->source, " !()_");
    checkTerminated(h->user);
    checkTerminated(h->password);
    checkTerminated(h->authNonce);
    checkTerminated(h->authCreated);
    checkTerminated(h->server);
    checkTerminated(h->source);
    const PtzMove m = PTZ_ContinuousMove(text.c_str());
    if (m.speed1 < 0 || m.speed1 > 100 || m.speed2 < 0 || m.speed2 > 100) __builtin_trap();
    PtzMove focus;
    if (PTZ_FocusMove(text.c_str(), focus) && (focus.speed1 < 0 || focus.speed1 > 100)) __builtin_trap();
    const PtzPreset p = PTZ_PresetToken(text.c_str(), command);
    if (p.letter && (p.number < 0 || p.number > 255)) __builtin_trap();
    time_t t;
    ONVIF_ParseCreated(h->authCreated, t);

    // The same bytes as a discovery probe, in a buffer the size the responder uses.
    static char buf[20000];
    copyField(buf, text);
    ONVIF_CheckDiscovery(buf, sizeof buf, static_cast<int>(size % 3), "");
    if (strnlen(buf, sizeof buf) >= sizeof buf) __builtin_trap();
    return 0;
}
