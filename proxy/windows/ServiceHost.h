// The program as its own service host: argument dispatch, the install, remove,
// start and stop commands, the service's main function and its control handler.
#pragma once

#include <string>
#include <string_view>

#include "windows/ServicePlatform.h"
#include "windows/ServiceStatus.h"

// Runs the proxy: executeMain in the program, a stand-in in tests.
using ProxyMain = int (*)(int argc, char** argv);
// Ends a running proxy: RTSPShutdown in the program.
using ProxyShutdown = void (*)();

// The program's entry: none (SCM start), one word (a service command, or the
// service hint and then the proxy), more (the proxy). argv[0] is replaced by the
// program's full path. Returns the process exit status.
int ServiceHostMain(int argc, char** argv, ServicePlatform& platform, ProxyMain proxyMain);

// The four commands; the word is compared ignoring case. False when word is none of them.
bool RunServiceCommand(std::string_view word, ServicePlatform& platform);
void ServiceInstall(ServicePlatform& platform);
void ServiceRemove(ServicePlatform& platform);
void ServiceStart(ServicePlatform& platform);
void ServiceStop(ServicePlatform& platform);

// The service's work, on the thread the SCM gives it: registers the control handler,
// runs proxyMain with the program path as only argument and reports the states.
// Returns proxyMain's result (-1 when the handler could not be registered).
int RunServiceMain(ServicePlatform& platform, ServiceStatus& status, ProxyMain proxyMain);

// Control handler: stop and shutdown end the proxy through shutdown; others re-report.
void HandleServiceControl(uint32_t control, ServiceStatus& status, ProxyShutdown shutdown);

// "C:\dir\QProxy.exe" -> the path inside quotes, so a space in it cannot make the SCM
// run a different program (C:\Program.exe for C:\Program Files\...).
std::string QuotedImagePath(const std::string& path);
// Folder and file name parts of a Windows path (around the last '\').
std::string_view PathFolder(std::string_view path);
std::string_view PathFileName(std::string_view path);
