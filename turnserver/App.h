#pragma once

namespace qturn {

// Blocks SIGINT and SIGTERM (threads started later inherit the mask, so only the main thread's
// sigwait sees them) and ignores SIGPIPE. Call first thing in main.
void prepareSignals();

// The whole program: configuration from qturnserver.yaml in the working directory, the log,
// the listeners and the server until a signal. Returns the exit status.
int runServer();

}  // namespace qturn
