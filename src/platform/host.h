// The machine as the run's set-up sees it: the host name, the working
// directory, the environment, the clock, the administrator check and the
// program's own path; and the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace wl::platform {

struct HostCalls {
    // The computer's host name.
    std::function<Error(std::string& out)> hostName;
    // The current working directory (a path of the platform).
    std::function<Error(std::string& out)> getwd;
    // An environment variable of the process, or nothing when it is not set.
    std::function<std::optional<std::string>(const std::string& name)> lookupEnv;
    // The process environment as NAME=value strings.
    std::function<std::vector<std::string>()> environment;
    // Creates a directory with all missing parents (owner-only permissions).
    std::function<Error(const std::string& path, uint32_t perm)> mkdirAll;
    // The current time.
    std::function<std::chrono::system_clock::time_point()> now;
    // Opens the first physical disk for reading: success means administrator
    // rights.
    std::function<Error()> openPhysicalDrive0;
    // The full path of the running program file.
    std::function<Error(std::string& out)> executablePath;
};

HostCalls& host();
// The Windows calls on Windows, the simulated host on Linux (which reads the
// simulated host loaded by sim::load when an operation runs).
HostCalls systemHost();

// The command line, as UTF-8 (argv[0] first).
std::vector<std::string>& commandLine();
// Reads the command line of the process (UTF-8 on Windows, from the wide
// command line).
void setArgs(int argc, char** argv);

}  // namespace wl::platform
