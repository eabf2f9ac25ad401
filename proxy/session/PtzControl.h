#pragma once
// ONVIF PTZ: velocities and focus speeds into the streaming server's PTZ command codes,
// preset tokens into preset, camera or encoder-profile selections, and the table of the
// last movement per camera that drops repeated ContinuousMoves and holds back a Stop that
// would cut a short zoom.
#include <cstdint>
#include <map>
#include <string>

// PTZ command codes of the passthrough message.
enum PtzCode : int32_t {
    PTZ_TILT_UP = 1,
    PTZ_TILT_DOWN = 2,
    PTZ_PAN_LEFT = 3,
    PTZ_PAN_RIGHT = 4,
    PTZ_UP_LEFT = 5,
    PTZ_UP_RIGHT = 6,
    PTZ_DOWN_LEFT = 7,
    PTZ_DOWN_RIGHT = 8,
    PTZ_ZOOM_IN = 9,
    PTZ_ZOOM_OUT = 10,
    PTZ_FOCUS_NEAR = 11,
    PTZ_FOCUS_FAR = 12,
    PTZ_GOTO_HOME = 15,
    PTZ_GOTO_PRESET = 16,
    PTZ_SET_PRESET = 17,  // preset 0: set the home position; else remove the preset
    PTZ_STOP = 18,
};

// One movement: code and speeds (0..100).
struct PtzMove {
    int32_t code = PTZ_STOP;
    int32_t speed1 = 0;
    int32_t speed2 = 0;
};

// The last movement of a camera.
struct PTZ_Control {
    char key[90] = {};  // "server:port,stream"
    int32_t command = 0;
    int32_t speed1 = 0;
    int32_t speed2 = 0;
    int32_t speed3 = 0;
    uint32_t lastTime = 0;  // timeGetTime of the last command
};

// A velocity or speed text as hundredths: NaN and unreadable text are 0, values beyond
// +-1 count as +-1, the rest is truncated toward zero.
int32_t PTZ_Hundredths(const char* text);

// ContinuousMove's Velocity (PanTilt and Zoom children, any order, blanks between them
// allowed) in the SOAP text; a zero or missing velocity is a stop.
PtzMove PTZ_ContinuousMove(const char* soap);

// Move with a continuous focus speed; false when the request moves focus in another way
// (absolute, relative) or not at all.
bool PTZ_FocusMove(const char* soap, PtzMove& out);

// A preset token: a number alone or after "P" (preset), "C" (camera), "E" (encoder profile).
struct PtzPreset {
    char letter = 0;  // 'P', 'C', 'E'; 0 when the token is missing or unusable
    int32_t number = 0;
};
// Reads "<command>.PresetToken" in the body. Presets run 1..255, cameras and profiles
// 0..255; anything else (other letters, numbers out of range, trailing text) is refused.
PtzPreset PTZ_PresetToken(const char* soap, const char* command);

// The table of last movements, bounded in size and age; thread-safe (PTZMapCS).
class PtzMap {
public:
    static constexpr uint32_t REPEAT_MS = 1999;       // a repeat within this is dropped
    static constexpr int32_t REPEAT_SPEED_SLACK = 9;  // speeds that differ this little repeat
    static constexpr uint32_t ZOOM_HOLD_MS = 249;     // a Stop this soon after a zoom waits
    static constexpr uint32_t EXPIRE_MS = 600000;     // records idle this long are dropped
    static constexpr size_t MAX_RECORDS = 4096;

    // ContinuousMove: records the move; true when it only repeats the last one (send nothing).
    bool noteMove(const char* key, const PtzMove& move, uint32_t now);
    // Stop, first look: 0 to send the stop now (the record is gone), else the ms to wait
    // before finishStop (a zoom that started less than ZOOM_HOLD_MS ago).
    uint32_t beginStop(const char* key, uint32_t now);
    // Stop after the wait: false when a new zoom arrived meanwhile (no stop is sent).
    bool finishStop(const char* key, uint32_t now);

    bool find(const char* key, PTZ_Control& out);
    size_t size();
    void clear();

private:
    void expire(uint32_t now);
    std::map<std::string, PTZ_Control> records_;
};

extern PtzMap ptz_map;

// "%s:%d,%s" of server, port and stream, cut to the record's key width.
void PTZ_Key(char (&key)[90], const char* server, int32_t port, const char* stream);
