// Which build made an archive: the banner, summary/collector_version.txt and
// the environment the process started with (summary/collector_environment.txt).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "collector/store.h"
#include "common/errors.h"

namespace wl {

// Build-time settings, stamped by the build (see cmake/parts/version.cmake).
struct BuildInfo {
    std::string version;     // release text, may be empty
    std::string commit;      // 40 hex digits, or empty when not stamped
    std::string edition;     // empty: the standard edition
    std::string targetOS;    // "windows"
    std::string targetArch;  // "386"
    std::string toolchainName;
    std::string toolchainVersion;
};

const BuildInfo& buildInfo();

std::string versionText(const BuildInfo& b);
// The commit and where it came from ("ldflags" when stamped, else "none").
std::pair<std::string, std::string> commitOf(const BuildInfo& b);
std::string editionText(const BuildInfo& b);

std::string versionLogLine();
std::string versionLogLine(const BuildInfo& b);

// The full path of the running program file.
Error executablePath(std::string& out);
// The SHA-256 (hex) and size of the file at path; pathErr is the error of
// finding the path, returned as it is.
Error hashExecutable(const std::string& path, const Error& pathErr, std::string& hexDigest, int64_t& size);
// The SHA-256 (lower-case hexadecimal) and size of a file of the program's own.
Error hashFile(const std::string& path, std::string& hexDigest, int64_t& size);

// The running program's path and the SHA-256 and size of its file.
struct ExecutableFacts {
    std::string path;
    Error pathErr;
    std::string digest;
    int64_t size = 0;
    Error hashErr;
};
ExecutableFacts executableFacts();

// The executable's facts, worked out on a thread of their own from the
// moment this is made, while the run sets up (a large program file would
// hold up the version record otherwise); get() waits for them, and a fault
// met on the way is thrown by get(). Without a thread they are worked out by
// get().
class ExecutableFactsAhead {
public:
    ExecutableFactsAhead();
    ~ExecutableFactsAhead();
    ExecutableFactsAhead(const ExecutableFactsAhead&) = delete;
    ExecutableFactsAhead& operator=(const ExecutableFactsAhead&) = delete;
    const ExecutableFacts& get();

private:
    std::thread thread_;
    ExecutableFacts facts_;
    std::exception_ptr fault_;
    bool ready_ = false;
};

std::string versionRecord(std::chrono::system_clock::time_point start);
std::string versionRecord(const BuildInfo& b, std::chrono::system_clock::time_point start, const std::string& exe,
                          const Error& exeErr);
std::string versionRecord(const BuildInfo& b, std::chrono::system_clock::time_point start, const ExecutableFacts& exe);

void writeVersion(collector::Store& store, std::chrono::system_clock::time_point start);
void writeVersion(collector::Store& store, std::chrono::system_clock::time_point start, const ExecutableFacts& exe);
void writeEnvironment(collector::Store& store, const std::vector<std::string>& environment);

extern const char* const kEnvironmentHeader;

}  // namespace wl
