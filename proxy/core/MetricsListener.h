// The optional metrics listener of the proxy, configured by the environment (the command
// line's options are fixed): QPROXY_METRICS=[host:]port, loopback when no host is given.
#pragma once

// Starts the listener when QPROXY_METRICS is set; logs where it listens or why it cannot.
void StartMetricsListener();
