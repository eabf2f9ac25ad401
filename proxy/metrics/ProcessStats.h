// The standard process_* families (CPU seconds, memory, descriptors, threads, start time),
// read from /proc/self at scrape time.
#pragma once

#include "metrics/Exposition.h"

namespace metrics {

void writeProcessMetrics(Exposition& out);

}  // namespace metrics
