/*
 * Turns the kernel's text files under /proc into the process figures of a scrape.
 * writeProcessMetrics() reads /proc/self/stat once and picks its fields from that one copy, so
 * they belong to the same moment. A file that cannot be read yields empty text, and the figures
 * taken from it become 0 instead of failing the scrape.
 */
#include "metrics/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace metrics {

namespace {

std::string readSmallFile(const char* path)
{
    std::string text;
    if (FILE* f = std::fopen(path, "re")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Field n (1-based, as proc(5) numbers them) of /proc/self/stat; the command name in
// parentheses may hold spaces, so counting starts after its closing parenthesis.
unsigned long long statField(const std::string& stat, int n)
{
    // The last parenthesis is taken because the command name may contain one itself.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    const char* p = stat.c_str() + close + 1;
    // For "7 (a b) S 1 9" and n = 4, the loop skips "S" (field 3) and strtoull reads 1. A line
    // that is too short gives 0.
    for (int field = 3; field < n && *p; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    return std::strtoull(p, nullptr, 10);
}

unsigned long long bootTime()
{
    const std::string stat = readSmallFile("/proc/stat");
    // The leading line feed ties the match to the start of a line; the 7 below is the length of
    // this search text.
    const size_t at = stat.find("\nbtime ");
    return at == std::string::npos ? 0 : std::strtoull(stat.c_str() + at + 7, nullptr, 10);
}

int64_t openDescriptors()
{
    int64_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        --n;  // the listing's own descriptor
    }
    return n;
}

}  // namespace

void writeProcessMetrics(Exposition& out)
{
    const std::string stat = readSmallFile("/proc/self/stat");
    // CPU and start times are counted in clock ticks: at 100 per second, 250 user and 50 system
    // ticks make 3 seconds.
    const double tick = double(sysconf(_SC_CLK_TCK));
    const double page = double(sysconf(_SC_PAGESIZE));
    out.single("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
               double(statField(stat, 14) + statField(stat, 15)) / tick);
    // Field 24 counts pages, hence the factor; field 23 below is already in bytes.
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               double(statField(stat, 24)) * page);
    out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               double(statField(stat, 23)));
    out.single("process_open_fds", "gauge", "Number of open file descriptors.", openDescriptors());
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
        out.single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                   double(lim.rlim_cur));
    out.single("process_threads", "gauge", "Number of OS threads in the process.",
               int64_t(statField(stat, 20)));
    // Field 22 counts ticks since boot, so the boot time is added to get a Unix time.
    out.single("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.",
               double(bootTime()) + double(statField(stat, 22)) / tick);
}

}  // namespace metrics
