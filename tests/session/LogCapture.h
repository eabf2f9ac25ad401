#pragma once
// Points the logger at a temporary directory so a test can read what was logged.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/FieldCopy.h"
#include "core/LogUnit.h"

class LogCapture {
public:
    explicit LogCapture(int mask) : savedMask_(logger.classMask), savedOutputs_(logger.outputs)
    {
        char tmpl[] = "/tmp/qplog.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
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
        std::filesystem::remove_all(dir_, ec);
    }
    std::string read(const char* file = "QPRX.log") const
    {
        std::ifstream f(dir_ + "/" + file, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string dir_;
    int savedMask_;
    int savedOutputs_;
    char savedPath_[260] = {};
};
