// A Service Control Manager, file system and console in memory, recording every call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "windows/ServicePlatform.h"

// The state is public, so a test can set up services and files beforehand and inspect them
// afterwards. It consists of plain values, so copying the object gives an independent system for
// each case.
class FakeServicePlatform final : public ServicePlatform {
public:
    struct Service {
        std::string displayName;
        std::string imagePath;
        bool running = false;
    };
    std::map<std::string, Service> services;
    std::map<std::string, std::string> files;
    std::vector<ServiceStatusRecord> reports;
    std::string output;
    std::string path = "C:\\Program Files\\Quorvel\\QProxy.exe";
    int openManagerError = 0;  // every SCM call fails with it when set
    // Fails only createService(), and only if openManagerError is not set, as that one is tested
    // first.
    int createError = 0;
    bool handlerRegisters = true;
    bool dispatcherRan = false;

    // The first number in the result is the error from opening the manager or the service, the
    // second the error from the operation itself. The host prints different texts for the two, so
    // a missing service must use the first and a stopped one the second.
    ScmResult stopService(const char* name) override
    {
        if (openManagerError) return {openManagerError, 0};
        auto it = services.find(name);
        if (it == services.end()) return {1060, 0};  // the service does not exist
        if (!it->second.running) return {0, 1062};   // not started
        it->second.running = false;
        return {};
    }
    ScmResult startService(const char* name) override
    {
        if (openManagerError) return {openManagerError, 0};
        auto it = services.find(name);
        if (it == services.end()) return {1060, 0};
        if (it->second.running) return {0, 1056};  // already running
        it->second.running = true;
        return {};
    }
    ScmResult deleteService(const char* name) override
    {
        if (openManagerError) return {openManagerError, 0};
        // erase() returns how many entries it removed, so zero means the service did not exist. A
        // running service is removed as well.
        if (services.erase(name) == 0) return {1060, 0};
        return {};
    }
    int createService(const char* name, const char* displayName, const std::string& imagePath) override
    {
        if (openManagerError) return openManagerError;
        if (createError) return createError;
        // Must come before the assignment below, which would otherwise overwrite the registered
        // service and reset its running flag.
        if (services.count(name)) return 1073;  // exists
        services[name] = Service{displayName, imagePath, false};
        return 0;
    }
    bool runDispatcher() override
    {
        // Reports failure at once, as there is no real manager to connect to; tests look at the
        // flag to see that the attempt was made.
        dispatcherRan = true;
        return false;
    }
    bool registerControlHandler() override { return handlerRegisters; }
    void setStatus(const ServiceStatusRecord& status) override { reports.push_back(status); }
    std::string programPath() override { return path; }
    bool fileExists(const std::string& p) override { return files.count(p) != 0; }
    bool copyFileNoOverwrite(const std::string& from, const std::string& to) override
    {
        // Both tests run before operator[], which would create an empty entry for a missing
        // source. Refusing an existing target keeps a user's configuration from being replaced.
        if (!files.count(from) || files.count(to)) return false;
        files[to] = files[from];
        return true;
    }
    bool createRestrictedFile(const std::string& p, std::string_view content) override
    {
        if (files.count(p)) return false;
        files[p] = std::string(content);
        return true;
    }
    void print(std::string_view text) override { output += text; }
};
