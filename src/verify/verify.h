// Verification of a run's archive (and, when given, its log file): the one
// pass over the archive (scan.h), then the checks of the records against
// the entries they name and of the archive against the log. The outcome
// also holds what the report shows: the run's summaries and one row per
// record. Tested by tests/verify/verify_test.cpp and tests/verify/verify_e2e.py.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "store/wlzip/sha1.h"
#include "verify/logfile.h"
#include "verify/problems.h"
#include "verify/scan.h"

namespace wl::verify {

// One record as the report shows it.
struct ItemRow {
    std::string artifact;
    std::string type;     // file, directory, process, size_cap, glob_truncation, glob_unreadable, ...
    std::string what;     // the path, the command line, the pattern
    std::string status;   // collected, withheld, failed, listed, ran, timed out, truncated, interrupted, not run, ...
    std::string reason;   // why, as the record says it
    std::string refusal;  // for withheld files: links, cloud-only, list-only drives, size caps, other
    uint64_t bytes = 0;   // plain bytes of the entries the record names
    bool secret = false;  // labelled as holding credentials
};

struct ArtifactStats {
    uint64_t records = 0;
    uint64_t collected = 0;  // files copied, commands that ran cleanly, directories listed
    uint64_t withheld = 0;
    uint64_t failed = 0;  // errors, time-outs, truncations, interruptions
    uint64_t bytes = 0;
};

struct Outcome {
    std::string archive;  // the path verified
    ScanResult scan;
    Problems problems;
    std::map<std::string, uint64_t> folders;      // entries read, by top-level folder
    std::map<std::string, uint64_t> recordTypes;  // records, by type ("config" for the run's own two)
    uint64_t records = 0;
    uint64_t digestsChecked = 0;  // file records whose three digests were compared with the content
    uint64_t exportsChecked = 0;  // entries named by records and found intact
    uint64_t brokenEntries = 0;   // entries that did not read back intact

    // The log file given (empty: none) and what it says.
    std::string logPath;
    bool logRead = false;
    LogFacts log;
    // The entry count the archive's own log gives ("Archive entries so
    // far", plus the final log entry); -1 when it has none.
    int64_t archiveLogCount = -1;

    // What the report shows.
    std::string host;                              // the host name the copied files are stored under
    bool interrupted = false;                      // the archive's log says the run was interrupted by a signal
    std::vector<std::string> faults;               // "A critical error occurred" lines of the archive's log
    std::map<std::string, std::string> summaries;  // summary/... entry name -> contents
    std::vector<std::string> selected;             // the configured artifact names (_config/artifacts)
    std::vector<std::string> definitions;          // the selected definitions' names, in run order
    std::vector<ItemRow> items;
    std::map<std::string, ArtifactStats> artifacts;

    bool verified() const { return problems.empty(); }
};

// Verifies the archive at archive (and the log at logPath when not empty)
// with the keys of the password whose HMAC pad states are given. The error
// is for an archive that could not be read at all; everything else is a
// problem in the outcome.
Error verifyArchive(const std::string& archive, const std::string& logPath, const wlzip::HmacSha1Key& password,
                    Outcome& out, const Progress& progress = {});

}  // namespace wl::verify
