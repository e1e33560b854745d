// The process-wide logger.
//
// Every entry is "YYYY/MM/DD HH:MM:SS file.cpp:123: message\n" in local
// time, written whole under the logger's lock to the current destinations:
// standard error before set-up, then the log file, then the log file and the
// archive, the log file alone again while the archive closes, and nothing
// after the log file is closed.
//
// Two ways of logging:
//   logf / logLine: log only (log file and archive log);
//   logPrint:       log and console (standard output, without the prefix).
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/io.h"

namespace wl {

// A format string with the location of the logging call.
struct LogFormat {
    template <class S>
    LogFormat(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
    std::string_view text;
    std::source_location loc;
};

// The first value of a log line, with the location of the logging call.
struct LogFirst {
    template <class T>
    LogFirst(const T& v, std::source_location l = std::source_location::current()) : text(fmtArg(v).text), loc(l) {}
    std::string text;
    std::source_location loc;
};

namespace logging {
// Writes one entry made of a message at a location to the destinations.
void output(const std::source_location& loc, std::string_view message);
// Writes a line without prefix to standard output (flushed).
void console(std::string_view line);
// The entry text for a message (prefix, message, final newline).
std::string entry(const std::source_location& loc, std::string_view message);
}  // namespace logging

// Log only, formatted.
template <class... Args>
void logf(LogFormat fmt, const Args&... args) {
    logging::output(fmt.loc, sprintf(fmt.text, args...));
}

// Log only: the values separated by single spaces.
template <class... Args>
void logLine(LogFirst first, const Args&... rest) {
    std::string msg = first.text;
    if constexpr (sizeof...(rest) > 0) msg += " " + sprintln(rest...);
    logging::output(first.loc, msg);
}

// Log and console: the values separated by single spaces, as one log line
// and as one line on standard output.
template <class... Args>
void logPrint(LogFirst first, const Args&... rest) {
    std::string msg = first.text;
    if constexpr (sizeof...(rest) > 0) msg += " " + sprintln(rest...);
    logging::output(first.loc, msg);
    logging::console(msg);
}

// Opens (creating with 0600, appending) the log file and makes it the only
// destination; on failure logs "Could not open logfile %s" to standard error
// and keeps writing there.
void setupLogging(const std::string& path);
// A second destination after the log file (or alone when there is none).
void addLogger(Writer* w);
// The log file alone, or nothing when there is none.
void resetLogger();
// Discards everything from now on and closes the log file.
void closeLogging();
// Writes one line, with the prefix, to w alone.
void logTo(Writer& w, std::string_view line, std::source_location loc = std::source_location::current());

// For tests: make standard error the destination again (the default).
void resetLoggingForTest();

}  // namespace wl
