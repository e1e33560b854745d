// The machine as the rules see it: replaceable operations, set at start to
// the Windows implementation (Windows builds) or to the simulated host
// (Linux builds, see platform/sim/simhost.h), and replaced by fakes in unit
// tests. Each subsystem keeps its own operations beside its code in the same
// style; the ones here are those of the run set-up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace wl::host {

// The computer's host name.
extern std::function<Error(std::string& out)> hostName;
// The current working directory (a path of the platform).
extern std::function<Error(std::string& out)> getwd;
// An environment variable of the process, or nothing when it is not set.
extern std::function<std::optional<std::string>(const std::string& name)> lookupEnv;
// The process environment as NAME=value strings.
extern std::function<std::vector<std::string>()> environment;
// Creates a directory with all missing parents (owner-only permissions).
extern std::function<Error(const std::string& path, uint32_t perm)> mkdirAll;
// The current time.
extern std::function<std::chrono::system_clock::time_point()> now;
// Opens the first physical disk for reading: success means administrator
// rights.
extern std::function<Error()> openPhysicalDrive0;

// The full path of the running program file.
extern std::function<Error(std::string& out)> executablePath;

// The command line, as UTF-8 (argv[0] first).
extern std::vector<std::string> args;

// Sets every operation to the real implementation of this build: the
// Windows calls on Windows, the simulated host on Linux. On Linux the
// simulated host must be loaded first (sim::load).
void useSystem();

// Reads the command line of the process (UTF-8 on Windows, from the wide
// command line).
void setArgs(int argc, char** argv);

}  // namespace wl::host
