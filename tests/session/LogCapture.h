/*
 * Redirects the global logger to a private folder for the lifetime of one object and puts its
 * settings back afterwards. Because the logger is shared, captures that overlap must end in
 * reverse order of creation.
 */
#pragma once
// Points the logger at a temporary directory so a test can read what was logged.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"

class LogCapture {
public:
    explicit LogCapture(int mask) : savedMask_(logger.classMask), savedOutputs_(logger.outputs)
    {
        // Comes before any change to the logger: if it throws, the destructor does not run and
        // nothing would be restored.
        dir_ = freshDir();
        copyField(savedPath_, logger.logPath);
        copyField(logger.logPath, dir_);
        logger.classMask = mask;
        logger.outputs = LogUnit::OUT_FILE;
    }
    ~LogCapture()
    {
        logger.classMask = savedMask_;
        logger.outputs = savedOutputs_;
        copyField(logger.logPath, savedPath_);
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    // A file that was not written reads as an empty string. Binary mode keeps the CR LF pairs that
    // tests look for.
    std::string read(const char* file = "QPRX.log") const
    {
        std::ifstream f(dir_ + "/" + file, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    // A folder no other capture (of this or another test process) uses.
    static std::string freshDir()
    {
        static std::atomic<unsigned> serial{0};
        const auto tmp = std::filesystem::temp_directory_path();
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        for (unsigned tries = 0; tries < 100; ++tries) {
            const auto dir = tmp / ("qplog." + std::to_string(stamp) + "." + std::to_string(serial++));
            // create_directory returns false when the name exists, so a clash with another process
            // moves on to the next serial.
            if (std::filesystem::create_directory(dir)) {
                std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace);
                return dir.string();
            }
        }
        throw std::runtime_error("no fresh log folder in " + tmp.string());
    }

    std::string dir_;
    int savedMask_;
    int savedOutputs_;
    char savedPath_[260] = {};
};
