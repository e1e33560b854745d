// Tested by tests/verify/verify_test.cpp.
#include "verify/logfile.h"

#include <memory>
#include <vector>

#include "platform/osfile.h"

namespace wl::verify {

namespace {

// Reads the text of a run's log and picks out what verification compares with an archive. Each
// line loses its log prefix and is tried as an archive line, then as a closing count line.
// parseLog groups the two kinds into runs in file order, selects one run for the wanted archive
// name and copies its facts into one LogFacts. Lines of neither form are skipped, so a log without
// them gives facts left at their defaults. readLog only loads the file and passes it on.
constexpr std::string_view kDone = "Collection done. Archive entries: ";
constexpr std::string_view kDigest = ": SHA-256 ";
constexpr std::string_view kNotComputed = ": SHA-256 not computed: ";
constexpr std::string_view kArchive = "Archive ";

bool allDigits(std::string_view s) {
    // At most 19 digits are accepted because the largest such number, 9999999999999999999, still
    // fits in uint64_t; toNumber relies on this and has no overflow check of its own.
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

uint64_t toNumber(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + uint64_t(c - '0');
    return v;
}

bool lowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The message of a log line: after "DATE TIME file.cpp:123: ", or the whole
// line (console copies have no prefix).
std::string_view messageOf(std::string_view line) {
    // In "2024/01/02 15:04:05 file.cpp:12: text" the date fills 0 to 9, the time 11 to 18, and the
    // file name starts at 20. Searching from 20 keeps the clock's colons out of it, and the size
    // test makes the indexing valid.
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':') {
        size_t s = line.find(": ", 20);
        if (s != std::string_view::npos) return line.substr(s + 2);
    }
    return line;
}

struct ArchiveLine {
    std::string path, sha256, error;
    uint64_t size = 0;
};

// "Archive PATH: SHA-256 HEX, N bytes" or "Archive PATH: SHA-256 not computed: ERR".
bool parseArchiveLine(std::string_view m, ArchiveLine& out) {
    if (m.substr(0, kArchive.size()) != kArchive) return false;
    // Searching from the end lets the path itself contain the marker text. The position must lie
    // past the "Archive " prefix, so an empty path is refused.
    size_t nc = m.rfind(kNotComputed);
    if (nc != std::string_view::npos && nc > kArchive.size()) {
        out.path = std::string(m.substr(kArchive.size(), nc - kArchive.size()));
        out.error = std::string(m.substr(nc + kNotComputed.size()));
        return true;
    }
    size_t d = m.rfind(kDigest);
    if (d == std::string_view::npos || d <= kArchive.size()) return false;
    std::string_view rest = m.substr(d + kDigest.size());
    // HEX, N bytes
    if (rest.size() < 64 + 2 || !lowerHex(rest.substr(0, 64)) || rest.substr(64, 2) != ", ") return false;
    std::string_view num = rest.substr(66);
    // Seven characters are the least that can hold one digit and " bytes".
    if (num.size() < 7 || num.substr(num.size() - 6) != " bytes") return false;
    num = num.substr(0, num.size() - 6);
    if (!allDigits(num)) return false;
    // out is filled only after every check has passed, so a refused line leaves it untouched.
    out.path = std::string(m.substr(kArchive.size(), d - kArchive.size()));
    out.sha256 = std::string(rest.substr(0, 64));
    out.size = toNumber(num);
    return true;
}

// "N (a=1 b=2)"
bool parseCounts(std::string_view m, LogFacts& f) {
    size_t sp = m.find(' ');
    if (sp == std::string_view::npos || !allDigits(m.substr(0, sp))) return false;
    f.entries = toNumber(m.substr(0, sp));
    std::string_view rest = m.substr(sp + 1);
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
    rest = rest.substr(1, rest.size() - 2);
    // Traced with "3 (a=1 b=2)": entries is 3, the brackets are stripped, then the loop cuts "a=1"
    // and "b=2" at the space. Empty brackets give no folders and still succeed. On a false return
    // f may be half filled, so the caller must discard it.
    f.folders.clear();
    while (!rest.empty()) {
        size_t e = rest.find(' ');
        std::string_view item = rest.substr(0, e);
        // The last '=' splits the item, so a folder name may contain one: "x=y=4" gives folder
        // "x=y" with count 4.
        size_t eq = item.rfind('=');
        if (eq == std::string_view::npos || !allDigits(item.substr(eq + 1))) return false;
        f.folders[std::string(item.substr(0, eq))] = toNumber(item.substr(eq + 1));
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    }
    return true;
}

}  // namespace

std::string baseName(std::string_view path) {
    size_t s = path.find_last_of("/\\");
    return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

LogFacts parseLog(std::string_view text, std::string_view archiveName) {
    // Each run's two lines: the archive line and the count line after it.
    struct RunLines {
        bool archive = false;
        ArchiveLine a;
        bool count = false;
        LogFacts counts;
    };
    std::vector<RunLines> runs;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view m = messageOf(line);
        ArchiveLine a;
        if (parseArchiveLine(m, a)) {
            // An archive line starts a new run even if the run before it never got a count line.
            runs.push_back({});
            runs.back().archive = true;
            runs.back().a = std::move(a);
        } else if (m.substr(0, kDone.size()) == kDone) {
            LogFacts c;
            if (!parseCounts(m.substr(kDone.size()), c)) continue;
            c.countText = std::string(m);
            c.countLine = true;
            // A count line joins the latest run unless that run already has one. Two count lines
            // in a row therefore make two runs, the second without an archive line.
            if (runs.empty() || runs.back().count) runs.push_back({});
            runs.back().count = true;
            runs.back().counts = std::move(c);
        }
    }
    LogFacts f;
    const RunLines* chosen = nullptr;
    // No break here: a later match replaces an earlier one, so the last run naming the archive
    // wins. The pointer stays good because runs no longer grows.
    for (const auto& r : runs)
        if (r.archive && baseName(r.a.path) == archiveName) chosen = &r;
    if (!chosen && !runs.empty()) chosen = &runs.back();
    if (!chosen) return f;
    // This assignment replaces the whole struct, so it must come before the archive fields are set
    // below.
    if (chosen->count) f = chosen->counts;
    if (chosen->archive) {
        // True only when a digest was logged; a "not computed" line leaves it false and fills
        // notComputed instead.
        f.archiveLine = chosen->a.error.empty();
        f.archivePath = chosen->a.path;
        f.sha256 = chosen->a.sha256;
        f.size = chosen->a.size;
        f.notComputed = chosen->a.error;
    }
    return f;
}

Error readLog(const std::string& path, std::string_view archiveName, LogFacts& out) {
    std::unique_ptr<OSFile> f;
    if (Error err = OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return err;
    std::string text;
    std::vector<char> buf(1 << 20);
    for (;;) {
        size_t got = 0;
        Error err = f->read(buf.data(), buf.size(), got);
        // Appended before the error is looked at, so bytes delivered together with the end of file
        // are kept.
        text.append(buf.data(), got);
        if (err) {
            if (err.is(ErrEOF)) break;
            f->close();
            return err;
        }
        if (got == 0) break;
    }
    f->close();
    out = parseLog(text, archiveName);
    return {};
}

}  // namespace wl::verify
