// The lines of a run's plain log file that verification compares with the
// archive: the archive's SHA-256 and size, noted right after the archive
// was closed, and the closing count line ("Collection done. Archive
// entries: N (folder=count ...)"). Tested by tests/verify/logfile_test.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace wl::verify {

struct LogFacts {
    // "Archive PATH: SHA-256 HEX, N bytes"
    bool archiveLine = false;
    std::string archivePath;
    std::string sha256;
    uint64_t size = 0;
    // "Archive PATH: SHA-256 not computed: ERROR"
    std::string notComputed;
    // "Collection done. Archive entries: N (counts)"
    bool countLine = false;
    uint64_t entries = 0;
    std::map<std::string, uint64_t> folders;
    std::string countText;  // the line's message as written
};

// The facts of the run that wrote archiveName (the archive file's base
// name). A log file can hold several runs (two in the same second share the
// log): the last run whose archive line names that file is taken, or the
// last run when none names it.
LogFacts parseLog(std::string_view text, std::string_view archiveName);

// Reads the log file at path and parses it.
Error readLog(const std::string& path, std::string_view archiveName, LogFacts& out);

// The base name of a path with either separator.
std::string baseName(std::string_view path);

}  // namespace wl::verify
