// Process start-up: settings, shared objects, listener threads and the main
// accept loop; and the orderly shutdown.
#pragma once

// Runs the whole proxy. 1 when the main listener cannot be set up, otherwise
// the number of connections still open when the final wait gave up.
int executeMain(int argc, char** argv);

// Sets quit and wakes every loop blocked in accept or receive so the process ends.
void RTSPShutdown();

// Writes "XX:XX:XX:XX:XX:XX" of the first non-loopback interface; false (and
// the buffer unchanged) when none qualifies.
bool getLocalMacAddress(char* mac);

// Web-port listener thread; the argument is the slot index cast through intptr_t.
void TCP2_Listener(void* slotIndex);
