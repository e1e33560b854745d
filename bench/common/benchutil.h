// What the benchmarks share: picking real files of this machine as
// material, and running a side (ours or the peer's) as child processes
// whose time, CPU time and peak resident size are their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wlbench {

// Regular files under the roots, in name order, that pass `want`.
std::vector<std::filesystem::path> listFiles(const std::vector<std::string>& roots,
                                             bool (*want)(const std::filesystem::path&));

// ELF executables and libraries; source and documentation text.
bool isBinary(const std::filesystem::path& p);
bool isText(const std::filesystem::path& p);

// The roots that hold each kind on a Debian development machine.
std::vector<std::filesystem::path> binaryFiles();
std::vector<std::filesystem::path> textFiles();

struct Result {
    double seconds = 0;
    double cpu = 0;  // user + system time of the process and its threads
    long maxRssKiB = 0;
    int status = 0;  // exit status; -1 when killed by a signal
};

// Runs argv in cwd (empty: here), its standard output to stdoutFile or
// /dev/null, and waits for it.
Result runChild(const std::vector<std::string>& argv, const std::string& cwd, const std::string& stdoutFile = "");

// Several children in turn: times add up, the peak is the largest, the
// status the first failure.
Result runAll(const std::vector<std::vector<std::string>>& cmds, const std::string& cwd);

}  // namespace wlbench
