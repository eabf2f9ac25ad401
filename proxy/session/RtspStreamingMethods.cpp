// RTSP methods that drive the streaming-server link. Until that link is built they
// check their method word and answer nothing.
#include <cstring>

#include "session/Session.h"

namespace {

bool ownMethod(const RTSPHeader& r, const char* word) {
  return std::strncmp(r.method, word, std::strlen(word)) == 0;
}

int answerNothing(char* buf, bool own) {
  buf[0] = 0;
  return own ? 1 : 0;
}

}  // namespace

int Session::ProcessDESCRIBE(char* buf) { return answerNothing(buf, ownMethod(request, "DESCRIBE")); }
int Session::ProcessSETUP(char* buf) { return answerNothing(buf, ownMethod(request, "SETUP")); }
int Session::ProcessPLAY(char* buf) { return answerNothing(buf, ownMethod(request, "PLAY")); }
int Session::ProcessSET_PARMETER(char* buf) { return answerNothing(buf, ownMethod(request, "SET_PARAMETER")); }
int Session::ProcessTEARDOWN(char* buf) { return answerNothing(buf, true); }
