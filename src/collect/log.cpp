// Tested by tests/collect/driver_test.cpp, tests/collect/log_test.cpp and tests/collect/signals_test.cpp.
#include "collect/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/osfile.h"

namespace wl {

namespace {

// Builds log entries and writes each one under a single lock to the destinations that this value
// selects. It starts at standard error; setupLogging, addLogger, resetLogger and closeLogging then
// move it along. The writing code uses the file and the extra writer without a null check, so
// whoever changes the destination must change the matching pointer under the same lock. Console
// lines have a separate mutex.
enum class Dest { Stderr, File, FileAndExtra, Extra, Discard };

struct Logger {
    std::mutex mu;
    Dest dest = Dest::Stderr;
    std::unique_ptr<OSFile> file;
    // Not owned: the writer must outlive its use here, until resetLogger drops it.
    Writer* extra = nullptr;
};

Logger& logger() {
    static Logger* l = new Logger();  // lives as long as the process: logging during exit stays safe
    return *l;
}

std::mutex& consoleMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::string shortFile(const char* path) {
    std::string_view p(path);
    // Accepts both separators, so "src\collect\log.cpp" and "src/collect/log.cpp" both give
    // "log.cpp"; a path without one is kept whole.
    size_t s = p.find_last_of("/\\");
    return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

}  // namespace

namespace logging {

std::string entry(const std::source_location& loc, std::string_view message) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 4 print as 2024/05.
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string e = stamp;
    e += shortFile(loc.file_name());
    e += ':';
    e += std::to_string(loc.line());
    e += ": ";
    e += message;
    // A message that already ends in a newline, like the one in setupLogging, gets no second one.
    if (e.empty() || e.back() != '\n') e += '\n';
    return e;
}

void output(const std::source_location& loc, std::string_view message) {
    // Formatted before the lock is taken, so threads wait only for the writing; entries of two
    // threads can therefore land slightly out of time order.
    std::string e = entry(loc, message);
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    switch (l.dest) {
        case Dest::Stderr:
            std::fwrite(e.data(), 1, e.size(), stderr);
            std::fflush(stderr);
            break;
        case Dest::File: l.file->write(e); break;
        case Dest::FileAndExtra:
            l.file->write(e);
            l.extra->write(e);
            break;
        case Dest::Extra: l.extra->write(e); break;
        case Dest::Discard: break;
    }
}

void console(std::string_view line) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace logging

void setupLogging(const std::string& path) {
    std::unique_ptr<OSFile> f;
    Error err = OSFile::open(path, OSFile::Mode::AppendCreate, 0600, f);
    if (err) {
        // Must come before the lock below: output takes the same mutex, which is not recursive.
        logf("Could not open logfile %s\n", err);
        return;
    }
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    l.file = std::move(f);
    l.dest = Dest::File;
}

void addLogger(Writer* w) {
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    l.extra = w;
    l.dest = l.file ? Dest::FileAndExtra : Dest::Extra;
}

void resetLogger() {
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    l.extra = nullptr;
    // Without a file this goes to Discard, not back to standard error.
    l.dest = l.file ? Dest::File : Dest::Discard;
}

void closeLogging() {
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.file) return;
    // Switched before the file is closed and under the lock, so no entry reaches a closed file.
    l.dest = Dest::Discard;
    l.extra = nullptr;
    l.file->close();
    l.file.reset();
}

void logTo(Writer& w, std::string_view line, std::source_location loc) { w.write(logging::entry(loc, line)); }

void resetLoggingForTest() {
    Logger& l = logger();
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.file) l.file->close();
    l.file.reset();
    l.extra = nullptr;
    l.dest = Dest::Stderr;
}

}  // namespace wl
