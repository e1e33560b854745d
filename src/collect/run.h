// The identity of a collection run: its name and the paths of the archive
// and of the plain log file, from the command line and the configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "artifacts/configuration.h"
#include "common/errors.h"

namespace wl {

struct Run {
    std::string Name;         // host name (with the case in front) and UTC time stamp
    std::string StorePath;    // output directory joined with Name + ".zip"
    std::string LogfilePath;  // output directory joined with Name + ".log"
    // Why the output directory could not be created; the driver ends the
    // run with it before it tries to create the two files in it.
    Error OutputDirError;
};

// The usage text printed for -h, -help and unknown options.
std::string usageText(const std::string& program);

// The parsed command line.
struct CommandLine {
    std::string outputDir;  // the -o value
    bool usage = false;     // help was asked for, or the line is malformed
    std::string problem;    // what was wrong with it, when malformed
};

// Parses the options (everything after the program name). Arguments after
// the options are ignored.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Reads the command line (platform::commandLine()) and names the run. A request for help
// or a malformed command line prints the usage on standard error and ends
// the process with status 2, before anything is created.
Run NewRun(const Configuration& config);

// Chooses and creates the output directory, names the run, builds the paths.
Run newRun(const Configuration& config, const std::string& outputDir);

// The user's profile directory (USERPROFILE), or empty.
std::string homeDir();

// The run name's time stamp: 2024-05-01T13-45-07 (UTC).
std::string runTimestamp(std::chrono::system_clock::time_point t);

}  // namespace wl
