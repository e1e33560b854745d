// Tested by tests/collect/version_test.cpp.
#include "collect/version.h"

#include "collect/log.h"
#include "common/civiltime.h"
#include "common/digest.h"
#include "common/format.h"
#include "platform/host.h"
#include "platform/osfile.h"

#ifndef WL_BUILD_VERSION
// Describes the running build and its surroundings as text for the log and the archive. Build
// macros that are not set from outside get fallbacks here; buildInfo() gathers them, and small
// functions turn unset values into readable words. versionRecord() joins these with the path, hash
// and size of the program file and the start time, and writeVersion() stores the result.
// writeEnvironment() stores the environment it is handed. Errors become part of the record or a
// log line, so none of this stops a run.
#define WL_BUILD_VERSION ""
#endif
#ifndef WL_BUILD_COMMIT
#define WL_BUILD_COMMIT ""
#endif
#ifndef WL_BUILD_EDITION
#define WL_BUILD_EDITION ""
#endif
#ifndef WL_TARGET_OS
#define WL_TARGET_OS "unknown"
#endif
#ifndef WL_TARGET_ARCH
#define WL_TARGET_ARCH "unknown"
#endif

namespace wl {

const char* const kEnvironmentHeader =
    "# The environment the wrackline process inherited when it started (one NAME=value per line).\n"
    "# COMMAND sources do NOT run with it: each gets HOME and PWD set to its own empty work directory,\n"
    "# GOTOOLCHAIN=local, interpreter hook variables removed, and PATH, PATHEXT and COMSPEC set to the\n"
    "# Windows system directories, the default extensions and System32\\cmd.exe (README, output section).\n"
    "# Their output reflects that hardened environment.\n";

// The value is built on the first call and shared from then on; callers get a reference to it that
// stays valid until the program ends.
const BuildInfo& buildInfo() {
    static const BuildInfo b{WL_BUILD_VERSION, WL_BUILD_COMMIT, WL_BUILD_EDITION, WL_TARGET_OS,
                             WL_TARGET_ARCH,   "gcc",           __VERSION__};
    return b;
}

// The second value tells a stamped commit from a missing one, and versionText relies on the word
// \"unknown\" to spot the latter.
std::pair<std::string, std::string> commitOf(const BuildInfo& b) {
    if (!b.commit.empty()) return {b.commit, "ldflags"};
    return {"unknown", "none"};
}

std::string versionText(const BuildInfo& b) {
    if (!b.version.empty()) return b.version;
    std::string commit = commitOf(b).first;
    if (commit == "unknown") return "dev";
    // A commit starting 0123456789abcdef gives \"dev-0123456789ab\". A commit shorter than 12
    // characters is taken whole.
    return "dev-" + commit.substr(0, 12);
}

std::string editionText(const BuildInfo& b) { return b.edition.empty() ? "standard" : b.edition; }

std::string versionLogLine(const BuildInfo& b) {
    return sprintf("wrackline %s (commit %s, edition %s, %s/%s, %s)", versionText(b), commitOf(b).first, editionText(b),
                   b.targetOS, b.targetArch, b.toolchainVersion);
}

std::string versionLogLine() { return versionLogLine(buildInfo()); }

Error executablePath(std::string& out) { return platform::host().executablePath(out); }

Error hashExecutable(const std::string& path, const Error& pathErr, std::string& hexDigest, int64_t& size) {
    hexDigest.clear();
    size = 0;
    // The caller passes in the error from looking up the path, so that versionRecord has one place
    // to handle both kinds of failure. The outputs are already cleared by then.
    if (pathErr) return pathErr;
    return hashFile(path, hexDigest, size);
}

Error hashFile(const std::string& path, std::string& hexDigest, int64_t& size) {
    hexDigest.clear();
    size = 0;
    std::unique_ptr<OSFile> f;
    if (Error err = OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return err;
    Digest d(Digest::SHA256);
    std::string buf(1 << 16, '\0');
    for (;;) {
        size_t got = 0;
        Error err = f->read(buf.data(), buf.size(), got);
        // The bytes are used before the error is looked at, because a read may deliver its last
        // bytes together with the end-of-file error. A file of 70,000 bytes read in full buffers
        // takes 65,536 bytes first and 4,464 after.
        d.update(buf.data(), got);
        size += static_cast<int64_t>(got);
        if (err.is(ErrEOF)) break;
        if (err) {
            f->close();
            hexDigest.clear();
            // The digest is empty here, but size holds what was read up to the failure, so callers
            // must check the error before using it.
            return err;
        }
    }
    f->close();
    hexDigest = d.hex();
    return {};
}

namespace {

// Writes line breaks as visible \\r and \\n, so that an error message or compiler version with
// several lines cannot add lines to the record.
std::string oneLine(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

ExecutableFacts executableFacts() {
    ExecutableFacts f;
    f.pathErr = executablePath(f.path);
    f.hashErr = hashExecutable(f.path, f.pathErr, f.digest, f.size);
    return f;
}

ExecutableFactsAhead::ExecutableFactsAhead() {
    try {
        thread_ = std::thread([this] {
            // A fault is the caller's, as it would be without the thread.
            try {
                facts_ = executableFacts();
            } catch (...) {
                fault_ = std::current_exception();
            }
        });
    } catch (const std::exception&) {
        // No thread: get() works them out.
    }
}

ExecutableFactsAhead::~ExecutableFactsAhead() {
    if (thread_.joinable()) thread_.join();
}

const ExecutableFacts& ExecutableFactsAhead::get() {
    if (!ready_) {
        if (thread_.joinable())
            thread_.join();
        else
            facts_ = executableFacts();
        ready_ = true;
    }
    if (fault_) std::rethrow_exception(fault_);
    return facts_;
}

std::string versionRecord(const BuildInfo& b, std::chrono::system_clock::time_point start, const std::string& exe,
                          const Error& exeErr) {
    ExecutableFacts f;
    f.path = exe;
    f.pathErr = exeErr;
    f.hashErr = hashExecutable(exe, exeErr, f.digest, f.size);
    return versionRecord(b, start, f);
}

std::string versionRecord(const BuildInfo& b, std::chrono::system_clock::time_point start, const ExecutableFacts& exe) {
    std::string exeValue = exe.pathErr ? "unknown (error: " + exe.pathErr.message() + ")" : exe.path;
    std::string digestValue, sizeValue;
    if (exe.hashErr) {
        digestValue = sizeValue = "error: " + exe.hashErr.message();
    } else {
        digestValue = exe.digest;
        sizeValue = std::to_string(exe.size);
    }
    auto [commit, source] = commitOf(b);
    CivilTime t = civilFromUnix(std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
    std::string started = sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    const std::pair<std::string, std::string> lines[] = {
        {"product", "wrackline"},
        {"version", versionText(b)},
        {"commit", commit},
        {"commit_source", source},
        {"edition", editionText(b)},
        {"os/arch", b.targetOS + "/" + b.targetArch},
        {b.toolchainName, b.toolchainVersion},
        {"executable", exeValue},
        {"executable_sha256", digestValue},
        {"executable_size", sizeValue},
        {"started_utc", started},
    };
    std::string out;
    for (const auto& [k, v] : lines) out += k + ": " + oneLine(v) + "\n";
    return out;
}

std::string versionRecord(std::chrono::system_clock::time_point start) {
    return versionRecord(buildInfo(), start, executableFacts());
}

void writeVersion(collector::Store& store, std::chrono::system_clock::time_point start) {
    writeVersion(store, start, executableFacts());
}

void writeVersion(collector::Store& store, std::chrono::system_clock::time_point start, const ExecutableFacts& exe) {
    std::string record = versionRecord(buildInfo(), start, exe);
    std::string stored;
    Writer* w = nullptr;
    if (Error err = store.StoreFile("summary/collector_version.txt", stored, w)) {
        logPrint("collector version: " + err.message());
        return;
    }
    if (Error err = w->write(record)) logPrint("collector version: " + err.message());
}

void writeEnvironment(collector::Store& store, const std::vector<std::string>& environment) {
    std::string stored;
    Writer* w = nullptr;
    if (Error err = store.StoreFile("summary/collector_environment.txt", stored, w)) {
        logPrint("collector environment: " + err.message());
        return;
    }
    std::string text = kEnvironmentHeader;
    for (size_t i = 0; i < environment.size(); ++i) {
        if (i) text += '\n';
        text += environment[i];
    }
    text += '\n';
    if (Error err = w->write(text)) logPrint("collector environment: " + err.message());
}

}  // namespace wl
