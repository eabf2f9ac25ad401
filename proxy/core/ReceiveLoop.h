#pragma once
// The per-connection receive loop: frames requests (header up to a blank line, then a
// body of Content-Length bytes), drops interleaved binary frames, hands each request to
// its Session and sends back the reply; and turns a connection into the admin console.

class Session;

// Thread entries for a socket accepted on the main port ("RTSP") or a web port ("HTTP");
// the argument is the socket cast through intptr_t.
void RTSP_Listener(void* sockAsPtr);
void HTTP_Listener(void* sockAsPtr);

// Runs the receive loop on sock until the connection ends; owns the connection's Session.
void RTSPHTTP_Listener(int sock);

// Logs a received request as the receive loop does (for requests received elsewhere).
void LogRTSP(Session* session, const char* text, int len);
