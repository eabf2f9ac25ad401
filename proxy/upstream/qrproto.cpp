/*
 * Builds three 256-entry tables that turn a one-byte code into a display text.
 * QRPROTO_PopulateNames clears the tables, sets the known codes to literals and then has fillTable
 * generate a text for the rest, so indexing with any byte value gives a usable string. The tables
 * are globals written without a lock, so the call must finish before other threads read them.
 */
#include "upstream/qrproto.h"

#include <cstdio>

const char* QRPLAY_NAMES[256];
const char* PASSTHRU_MSG[256];
const char* ENCODER_MSG[256];

namespace {

// Storage for the "Unknown ..." names; lives as long as the process.
char unknownNames[3][256][24];

// A null entry means that no literal was set, so this must run after the assignments. Message code
// 8, for example, becomes "Unknown Message 8".
void fillTable(const char* (&table)[256], char (&store)[256][24], const char* pattern)
{
    for (int code = 0; code < 256; ++code) {
        if (table[code] != nullptr) continue;
        // The longest result, "Unknown Passthru 255", takes 21 bytes with its terminator and fits
        // the 24.
        std::snprintf(store[code], sizeof store[code], pattern, code);
        table[code] = store[code];
    }
}

}  // namespace

void QRPROTO_PopulateNames()
{
    for (int i = 0; i < 256; ++i) {
        QRPLAY_NAMES[i] = nullptr;
        PASSTHRU_MSG[i] = nullptr;
        ENCODER_MSG[i] = nullptr;
    }
    QRPLAY_NAMES[qr::PLAYER_INFO] = "PLAYER_INFO";
    QRPLAY_NAMES[qr::STREAM_REQUEST] = "STREAM_REQUEST";
    QRPLAY_NAMES[qr::ERROR] = "ERROR";
    QRPLAY_NAMES[qr::SI_INIT] = "SI_INIT";
    QRPLAY_NAMES[qr::PLAYER_REPORT] = "PLAYER_REPORT";
    QRPLAY_NAMES[qr::PACKET_DATA] = "PACKET_DATA";
    QRPLAY_NAMES[qr::WAITING_FOR_SOURCE] = "WAITING_FOR_SOURCE";
    QRPLAY_NAMES[qr::STARTSTREAMING] = "STARTSTREAMING";
    QRPLAY_NAMES[qr::STOPSTREAMING] = "STOPSTREAMING";
    QRPLAY_NAMES[qr::AUTHENTICATE] = "AUTHENTICATE";
    QRPLAY_NAMES[qr::STREAMS_DESCRIBE] = "STREAMS_DESCRIBE";
    QRPLAY_NAMES[qr::AVAILABLE_STREAMS] = "AVAILABLE_STREAMS";
    QRPLAY_NAMES[qr::STREAM_INFO] = "STREAM_INFO";
    QRPLAY_NAMES[qr::INTRA_REQUEST_MSG] = "INTRA_REQUEST_MSG";
    QRPLAY_NAMES[qr::QSS_VERSION] = "QSS_VERSION";
    QRPLAY_NAMES[qr::ENCODER_MESSAGE] = "ENCODER_MESSAGE";
    QRPLAY_NAMES[qr::VIEWER_TYPE_MSG] = "VIEWER_TYPE_MSG";
    QRPLAY_NAMES[qr::PASS_THROUGH_V2] = "PASS_THROUGH_V2";
    QRPLAY_NAMES[qr::PASS_THROUGH] = "PASS_THROUGH";

    PASSTHRU_MSG[qr::PT_SNAPSHOT] = "Snapshot";
    PASSTHRU_MSG[qr::PT_CAPABILITIES] = "Capabilities";
    PASSTHRU_MSG[qr::PT_PTZ] = "PTZ";
    PASSTHRU_MSG[qr::PT_PROFILE] = "Profile";
    PASSTHRU_MSG[qr::PT_CAMERA] = "Camera";
    PASSTHRU_MSG[qr::PT_CCUID] = "CCUID";

    ENCODER_MSG[qr::ENC_DOWNLOAD] = "Download";
    ENCODER_MSG[qr::ENC_GPS_DATA] = "GPS DATA";
    ENCODER_MSG[qr::ENC_FILELIST] = "FileList";
    ENCODER_MSG[qr::ENC_PLAYBACK] = "Playback";
    ENCODER_MSG[qr::ENC_EVENT] = "EVENT ignored";

    // Each table needs its own store, because its entries point straight into that buffer.
    fillTable(QRPLAY_NAMES, unknownNames[0], "Unknown Message %d");
    fillTable(PASSTHRU_MSG, unknownNames[1], "Unknown Passthru %d");
    fillTable(ENCODER_MSG, unknownNames[2], "Unknown encoder %d");
}
