// Tested by tests/verify/verify_test.cpp.
#include "verify/summary.h"

#include "common/format.h"

namespace wl::verify {

// Turns a finished verification outcome into console text, built from top to bottom in one string.
// summaryText only reads the Outcome, so the pass, the record checks and any log comparison must
// have run before it. The verdict rests on the problem list alone: an empty list ends the text
// early with VERIFIED, while any problem leads to the listing by kind and NOT VERIFIED. byteText
// stands apart and scales a byte count into a short readable size.
std::string byteText(uint64_t n) {
    static const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    if (n < 1024) return sprintf("%d bytes", n);
    double v = double(n);
    int u = 0;
    // Stopping at u == 4 keeps the index inside units, so sizes past 1024 TiB stay in TiB. For
    // 1536 the loop runs once and gives 1.5 KiB.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    return sprintf("%.1f %s", v, units[u]);
}

namespace {

// The text between pairs goes in only once out holds something, so none leads or trails: counts
// a:2 and b:1 with "=" and " " give "a=2 b=1", and an empty map gives an empty string.
std::string joinCounts(const std::map<std::string, uint64_t>& m, const char* sep, const char* between) {
    std::string out;
    for (const auto& [k, v] : m) {
        if (!out.empty()) out += between;
        out += k + sep + std::to_string(v);
    }
    return out;
}

}  // namespace

std::string summaryText(const Outcome& o) {
    std::string s;
    s += sprintf("Archive:  %s\n", o.archive);
    s += sprintf("          %d bytes, SHA-256 %s\n", o.scan.fileSize, o.scan.sha256);
    s += sprintf("Entries:  %d checked (%s)", o.scan.entries, joinCounts(o.folders, "=", " "));
    if (o.scan.centralDirectory)
        s += sprintf("; the central directory lists %d\n", o.scan.directoryEntries);
    else
        s += "; NO central directory: the archive is incomplete\n";
    s += sprintf("          %d read back intact", o.scan.entries - o.brokenEntries);
    if (o.brokenEntries) s += sprintf(", %d damaged", o.brokenEntries);
    s += "\n";
    s += sprintf("Records:  %d (%s)\n", o.records, joinCounts(o.recordTypes, " ", ", "));
    s += sprintf(
        "Contents: %d file records' MD5, SHA-1 and SHA-256 match their stored contents; %d entries named by "
        "records are present and intact\n",
        o.digestsChecked, o.exportsChecked);
    if (!o.logPath.empty()) {
        s += sprintf("Log:      %s\n", o.logPath);
        if (o.logRead) {
            if (o.log.archiveLine)
                s += sprintf(
                    "          notes SHA-256 %s, %d bytes%s\n", o.log.sha256, o.log.size,
                    o.log.sha256 == o.scan.sha256 && o.log.size == o.scan.fileSize ? " (the same)" : " (DIFFERENT)");
            if (o.log.countLine) s += sprintf("          closing line: %s\n", o.log.countText);
        }
    } else if (o.archiveLogCount >= 0) {
        s += sprintf("Log:      none given; the archive's own log counts %d entries with its final log entry\n",
                     o.archiveLogCount);
    } else {
        s += "Log:      none given; the entry count was not checked against a log\n";
    }
    if (o.problems.empty()) {
        s += "Problems: none\n";
        s += "Result:   VERIFIED: every entry authenticated and inflated, every record parsed and matched\n";
        return s;
    }
    s += sprintf("Problems: %d (%s)\n", o.problems.size(), joinCounts(o.problems.counts(), " ", ", "));
    for (const auto& [k, count] : o.problems.counts()) {
        s += sprintf("  %s (%d):\n", k, count);
        size_t listed = 0;
        for (const auto& p : o.problems.list()) {
            if (p.kind != k) continue;
            // The post-increment lets kListedPerKind problems through before the overflow line:
            // with 13 of a kind, ten are printed, then the eleventh prints "... and 3 more" and
            // ends the loop. With exactly ten, no such line appears.
            if (listed++ == kListedPerKind) {
                s += sprintf("    ... and %d more\n", count - kListedPerKind);
                break;
            }
            s += sprintf("    %s: %s\n", p.where, p.message);
        }
    }
    s += sprintf("Result:   NOT VERIFIED (%s)\n", joinCounts(o.problems.counts(), " ", ", "));
    return s;
}

}  // namespace wl::verify
