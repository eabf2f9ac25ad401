/*
 * Translates PTZ requests into codes and speeds and remembers the last movement of each camera.
 * The parsing functions keep no state; velocities and focus speeds pass through PTZ_Hundredths.
 * PtzMap is keyed by the text PTZ_Key builds, so a move and its Stop must use the same server,
 * port and stream. noteMove records a movement, beginStop either drops the record or asks for a
 * wait, and finishStop looks again after that wait. The lock is taken per call and is not held
 * during the wait.
 */
#include "session/PtzControl.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/FieldCopy.h"
#include "core/LogUnit.h"
#include "parse/XmlReader.h"

PtzMap ptz_map;

int32_t PTZ_Hundredths(const char* text)
{
    if (!text || !*text) return 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // NaN has to be caught here: it compares false with both limits below and would reach the
    // integer cast.
    if (end == text || std::isnan(v)) return 0;
    // Clamping before the cast keeps the product in range, so "inf" gives 100. Truncation makes
    // 0.555 into 55.
    if (v > 1.0) v = 1.0;
    if (v < -1.0) v = -1.0;
    return static_cast<int32_t>(v * 100.0);
}

namespace {

// Positive x is right and positive y is up. x -30 with y 40 gives PTZ_UP_LEFT with speeds 30 and
// 40; x 0 with y -50 gives PTZ_TILT_DOWN with 50 and 50.
PtzMove fromPanTilt(int32_t x, int32_t y)
{
    PtzMove m;
    if (x == 0 && y == 0) return m;
    if (x == 0)
        m.code = y > 0 ? PTZ_TILT_UP : PTZ_TILT_DOWN;
    else if (y == 0)
        m.code = x < 0 ? PTZ_PAN_LEFT : PTZ_PAN_RIGHT;
    else if (y > 0)
        m.code = x < 0 ? PTZ_UP_LEFT : PTZ_UP_RIGHT;
    else
        m.code = x < 0 ? PTZ_DOWN_LEFT : PTZ_DOWN_RIGHT;
    // A pure tilt carries its speed in both places.
    m.speed1 = std::abs(x == 0 ? y : x);
    m.speed2 = std::abs(y);
    return m;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

PtzMove PTZ_ContinuousMove(const char* soap)
{
    PtzMove move;
    const char* child = XML_GetElementDataStart(soap, "Envelope.Body.ContinuousMove.Velocity");
    // Each child of Velocity in turn until one of them moves.
    for (int i = 0; child && i < 8 && move.code == PTZ_STOP; ++i) {
        while (isBlank(*child)) ++child;
        if (child[0] != '<' || child[1] == '/') break;
        char name[16], value[32];
        XML_GetElementName(child, name, sizeof name);
        XML_GetElementAttribute(child, "x", value, sizeof value);
        const int32_t x = PTZ_Hundredths(value);
        XML_GetElementAttribute(child, "y", value, sizeof value);
        const int32_t y = PTZ_Hundredths(value);
        // A PanTilt of zero leaves the code at PTZ_STOP, so the loop goes on and a Zoom after it
        // still counts.
        if (std::strcmp(name, "PanTilt") == 0) {
            move = fromPanTilt(x, y);
        } else if (std::strcmp(name, "Zoom") == 0 && x != 0) {
            move.code = x > 0 ? PTZ_ZOOM_IN : PTZ_ZOOM_OUT;
            move.speed1 = std::abs(x);
            move.speed2 = std::abs(y);
        }
        child = XML_SkipElement(child);
    }
    return move;
}

bool PTZ_FocusMove(const char* soap, PtzMove& out)
{
    char speed[32];
    if (XML_GetElementData(soap, "Envelope.Body.Move.Focus.Continuous.Speed", speed, sizeof speed) < 0) {
        // Continuous without a Speed element moves at speed 0; other kinds are not supported.
        if (!XML_GetElementDataStart(soap, "Envelope.Body.Move.Focus.Continuous")) return false;
        speed[0] = 0;
    }
    const int32_t v = PTZ_Hundredths(speed);
    // Speed 0 falls on the near side: the result is PTZ_FOCUS_NEAR with both speeds 0.
    out.code = v > 0 ? PTZ_FOCUS_FAR : PTZ_FOCUS_NEAR;
    out.speed1 = out.speed2 = std::abs(v);
    return true;
}

PtzPreset PTZ_PresetToken(const char* soap, const char* command)
{
    char path[100];
    std::snprintf(path, sizeof path, "Envelope.Body.%s.PresetToken", command);
    char token[100];
    const int len = XML_GetElementData(soap, path, token, sizeof token);
    PtzPreset p;
    if (len <= 0 || len >= static_cast<int>(sizeof token)) return p;
    const char* digits = token;
    char letter = 'P';
    if (!(token[0] >= '0' && token[0] <= '9')) {
        letter = token[0];
        ++digits;
    }
    if (letter != 'P' && letter != 'C' && letter != 'E') return p;
    // strtol would accept blanks or a sign, so "P-3" and "P 3" are refused before it runs.
    if (!(*digits >= '0' && *digits <= '9')) return p;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(digits, &end, 10);
    // "7" and "P7" both give preset 7 and "C0" gives camera 0, while "P0", "E256" and "P7x" leave
    // the letter at 0.
    if (errno || *end != 0 || n < (letter == 'P' ? 1 : 0) || n > 255) return p;
    p.letter = letter;
    p.number = static_cast<int32_t>(n);
    return p;
}

void PTZ_Key(char (&key)[90], const char* server, int32_t port, const char* stream)
{
    std::snprintf(key, sizeof key, "%s:%d,%s", server, static_cast<int>(port), stream);
}

// Called with PTZMapCS held, before an insert; it leaves at least one place free. Ages are
// unsigned differences, which stay right when the millisecond counter wraps: from 4294967000 to
// 200 is 496 ms.
void PtzMap::expire(uint32_t now)
{
    for (auto it = records_.begin(); it != records_.end();)
        it = now - it->second.lastTime > EXPIRE_MS ? records_.erase(it) : std::next(it);
    while (records_.size() >= MAX_RECORDS) {
        auto oldest = records_.begin();
        for (auto it = records_.begin(); it != records_.end(); ++it)
            if (now - it->second.lastTime > now - oldest->second.lastTime) oldest = it;
        records_.erase(oldest);
    }
}

bool PtzMap::noteMove(const char* key, const PtzMove& move, uint32_t now)
{
    CriticalSectionGuard guard(PTZMapCS);
    auto it = records_.find(key);
    if (it == records_.end()) {
        expire(now);
        PTZ_Control rec;
        copyField(rec.key, key);
        rec.command = move.code;
        rec.speed1 = move.speed1;
        rec.speed2 = move.speed2;
        rec.lastTime = now;
        records_.emplace(key, rec);
        logger.lprintf(LogUnit::LOG_INFO, "Adding PTZmap %s, %d %d,%d,%d\r\n", key, move.code, move.speed1,
                       move.speed2, 0);
        return false;
    }
    PTZ_Control& rec = it->second;
    if (now - rec.lastTime <= REPEAT_MS && rec.command == move.code &&
        std::abs(rec.speed1 - move.speed1) <= REPEAT_SPEED_SLACK &&
        std::abs(rec.speed2 - move.speed2) <= REPEAT_SPEED_SLACK) {
        // Only the time is renewed, so repeats keep extending the window while speeds are still
        // measured against the last recorded move: after 50, a 55 is dropped but a following 60 is
        // not.
        rec.lastTime = now;
        return true;
    }
    rec.command = move.code;
    rec.speed1 = move.speed1;
    rec.speed2 = move.speed2;
    rec.lastTime = now;
    logger.lprintf(LogUnit::LOG_INFO, "Updating PTZmap %s, %d %d,%d,%d\r\n", key, move.code, move.speed1,
                   move.speed2, 0);
    return false;
}

uint32_t PtzMap::beginStop(const char* key, uint32_t now)
{
    CriticalSectionGuard guard(PTZMapCS);
    auto it = records_.find(key);
    if (it == records_.end()) return 0;
    const PTZ_Control& rec = it->second;
    const uint32_t age = now - rec.lastTime;
    if (age > ZOOM_HOLD_MS || (rec.command != PTZ_ZOOM_IN && rec.command != PTZ_ZOOM_OUT)) {
        // rec refers into the map, so it is logged before the erase.
        logger.lprintf(LogUnit::LOG_INFO, "Delete PTZmap 1 %s, %d\r\n", key, rec.command);
        records_.erase(it);
        return 0;
    }
    // The extra 2 ms put the second look past the hold: at age 100 the wait is 151, which makes
    // the age 251, above 249.
    return ZOOM_HOLD_MS + 2 - age;
}

bool PtzMap::finishStop(const char* key, uint32_t now)
{
    CriticalSectionGuard guard(PTZMapCS);
    auto it = records_.find(key);
    // With the record already gone there is no zoom to protect, so the stop goes out.
    if (it == records_.end()) return true;
    const PTZ_Control& rec = it->second;
    // The record was left in place for the wait; a zoom noted meanwhile has renewed lastTime and
    // makes it young again.
    if (now - rec.lastTime <= ZOOM_HOLD_MS && (rec.command == PTZ_ZOOM_IN || rec.command == PTZ_ZOOM_OUT)) {
        logger.lprintf(LogUnit::LOG_INFO, "Stop abandoned; Zoom/cmd updated\r\n");
        return false;
    }
    logger.lprintf(LogUnit::LOG_INFO, "Delete PTZmap 2 %s, %d\r\n", key, rec.command);
    records_.erase(it);
    return true;
}

bool PtzMap::find(const char* key, PTZ_Control& out)
{
    CriticalSectionGuard guard(PTZMapCS);
    auto it = records_.find(key);
    if (it == records_.end()) return false;
    // Copied under the lock, since another thread may erase the record once it is released.
    out = it->second;
    return true;
}

size_t PtzMap::size()
{
    CriticalSectionGuard guard(PTZMapCS);
    return records_.size();
}

void PtzMap::clear()
{
    CriticalSectionGuard guard(PTZMapCS);
    records_.clear();
}
