// The child program of the command tests, and what the tests need to look
// at processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wltest {

// Runs the helper for argv after "--cmdhelper"; returns the exit code.
int helperMain(const std::vector<std::string>& args);
// The path of this executable.
std::string selfPath();
// Whether a process still runs (a zombie counts as ended).
bool processAlive(int64_t pid);
// Waits up to the given milliseconds for the process to end.
bool waitGone(int64_t pid, int ms);
// Ends a process (the tests' own clean-up).
void killProcess(int64_t pid);
// Reads the whitespace-separated numbers of a file, waiting up to ms for it
// to hold at least n of them.
std::vector<int64_t> readPids(const std::string& path, size_t n, int ms);
// A new empty temporary directory (a path of this machine).
std::string tempDir();
void removeTree(const std::string& path);

}  // namespace wltest

#include <memory>

#include "collect/log.h"
#include "common/io.h"
#include "platform/override.h"
#include "../common/hookscope.h"

namespace wltest {

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() { wl::addLogger(&w_); }
    ~LogCapture() { wl::resetLoggingForTest(); }
    std::string text() const { return w_.text; }

private:
    wl::StringWriter w_;
};

// A simulated host in a new temporary directory, with an empty
// C/Windows/System32, made the current one while it lives (Linux builds);
// the one before comes back when it goes.
class SimRoot {
public:
    explicit SimRoot(const std::string& hostJson = "");
    ~SimRoot();
    const std::string& root() const { return root_; }
    // The path of this machine for a path below the root ("C/Windows").
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // Writes a file below the root (mode 0755 when exec).
    void writeFile(const std::string& rel, const std::string& content, bool exec = false) const;
    // Copies this test executable to a path below the root.
    void installSelf(const std::string& rel) const;

private:
#ifndef _WIN32
    wl::testhooks::SimHostScope host_;
#endif
    std::string root_;
};

}  // namespace wltest
