// Tested by tests/verify/verify_test.cpp.
#include "verify/verify.h"

#include <set>
#include <unordered_map>

#include "common/format.h"
#include "common/jsonout.h"

namespace wl::verify {

namespace {

// Checks a run's archive against itself and, when given, against its log. verifyArchive lets
// scanArchive feed a Checker one entry at a time; the Checker stores facts about each first-seen
// name, parses record JSON into report rows and queues a Claim for an entry that a record names.
// finish then settles the claims, which must wait for the end of the pass because a named entry
// may come after its record. compareWithLog runs last. They all write into one shared Outcome, and
// findings go to its problem list instead of stopping the run.
constexpr std::string_view kSoFar = "Archive entries so far: ";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    // The size test must come first: for a string shorter than the suffix the subtraction would
    // wrap and substr would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string folderOf(const std::string& name) {
    size_t s = name.find('/');
    return s == std::string::npos ? name : name.substr(0, s);
}

// A missing key, a value of another type and a real empty string all come back as empty, so
// callers treat the three alike and a malformed field does not make get throw.
std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Missing and non-numeric values become 0, so a caller that must tell absent from zero has to test
// for the key itself, as processRecord does for stdin_bytes.
int64_t number(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    return it->get<int64_t>();
}

bool flag(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string joinErrors(const Json& rec) {
    std::string out;
    auto it = rec.find("errors");
    if (it == rec.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (!e.is_string()) continue;
        if (!out.empty()) out += "; ";
        out += e.get<std::string>();
    }
    return out;
}

bool hasErrors(const Json& rec) {
    auto it = rec.find("errors");
    return it != rec.end() && it->is_array() && !it->empty();
}

// Why a withheld file was withheld, in the report's groups.
std::string refusalGroup(const Json& attrs, const std::string& reason) {
    // Attributes are tested before the wording of the reason, and the first match wins, so the
    // order decides mixed cases: without these attributes, a reason holding both "link" and
    // "cloud" falls under links.
    if (attrs.contains("size_cap")) return "size caps";
    if (attrs.contains("list_only_drive")) return "list-only drives";
    if (flag(attrs, "cloud_only")) return "cloud-only";
    for (const char* word : {"link", "junction", "reparse", "mount point", "network share", "UNC"})
        if (reason.find(word) != std::string::npos) return "links";
    if (reason.find("cloud") != std::string::npos) return "cloud-only";
    if (reason.find("list-only") != std::string::npos || reason.find("list only") != std::string::npos)
        return "list-only drives";
    if (reason.find("max_size") != std::string::npos || reason.find("max_total") != std::string::npos)
        return "size caps";
    return "other";
}

// One entry as the later checks need it.
struct EntryFacts {
    uint64_t size = 0;
    bool intact = false;
    std::string md5, sha1, sha256;
};

// A record's claims about other entries, checked after the pass.
struct Claim {
    std::string record;                         // the record's entry name
    std::string field;                          // export_path, stdout_path, ...
    std::string entry;                          // the entry it names
    // Left empty for claims other than a file's export_path. finish reads an empty map as nothing
    // to compare, while a key with an empty value means a missing digest.
    std::map<std::string, std::string> hashes;  // "MD5", "SHA-1", "SHA-256" -> hex (file records)
    std::string stdinSha256;
    // -1 means the record gives no size; 0 is a real claim and is checked.
    int64_t stdinBytes = -1;
    size_t item = SIZE_MAX;  // the report row that the entry's bytes go to
};

class Checker : public EntryConsumer {
public:
    explicit Checker(Outcome& out) : out_(out) {}

    // These prefixes must cover each branch of entry() that reads the content; a kind handled
    // there but not kept here would arrive without its bytes.
    bool keepContent(const std::string& name) override {
        return (startsWith(name, "artifacts/") && endsWith(name, ".json")) || startsWith(name, "summary/") ||
               startsWith(name, "logs/");
    }
    bool wantDigests(const std::string& name) override { return !startsWith(name, "artifacts/"); }

    void entry(ScannedEntry& e) override {
        // Both counts come before the duplicate test, so a repeated name still counts as an entry
        // of its folder, and as damaged if it is.
        out_.folders[folderOf(e.name)]++;
        if (!e.intact) out_.brokenEntries++;
        // The first entry of a name keeps its facts. A later one is reported and goes no further:
        // its record is not parsed, and claims are judged against the first.
        auto [it, fresh] = entries_.try_emplace(e.name);
        if (!fresh) {
            out_.problems.add(kind::kStructure, e.name,
                              "a second entry of this name (the collector makes every name unique)");
            return;
        }
        // Facts are kept even for a damaged entry, which lets finish say that it did not read back
        // intact rather than that it is not in the archive.
        it->second.size = e.size;
        it->second.intact = e.intact;
        it->second.md5 = e.md5;
        it->second.sha1 = e.sha1;
        it->second.sha256 = e.sha256;
        if (!e.intact) return;  // its problem is reported; its contents are not trusted
        if (startsWith(e.name, "artifacts/") && endsWith(e.name, ".json")) {
            record(e.name, e.content);
        } else if (startsWith(e.name, "summary/")) {
            out_.summaries[e.name] = std::move(e.content);
        } else if (startsWith(e.name, "logs/")) {
            soFar(e.content);
            runEvents(e.content);
        }
        if (out_.host.empty() && startsWith(e.name, "files/")) {
            // 6 is the length of "files/": for files/HOST/C/a.txt the next slash is at 10, so
            // substr(6, 4) gives HOST. Once a host is set, later entries do not change it.
            size_t s = e.name.find('/', 6);
            if (s != std::string::npos) out_.host = e.name.substr(6, s - 6);
        }
    }

    void finish();

private:
    void record(const std::string& name, const std::string& content);
    void fileRecord(const std::string& name, const Json& rec, ItemRow& row);
    void processRecord(const std::string& name, const Json& rec, ItemRow& row);
    void claim(const std::string& name, const Json& rec, const char* field, size_t item) {
        std::string target = text(rec, field);
        if (target.empty()) return;
        Claim c;
        c.record = name;
        c.field = field;
        c.entry = target;
        c.item = item;
        claims_.push_back(std::move(c));
    }
    void soFar(const std::string& log) {
        // The log may give a running count many times, and the last one is wanted. A count of 41
        // sets archiveLogCount to 42; a marker with no digits after it leaves the field as it was.
        size_t at = log.rfind(kSoFar);
        if (at == std::string::npos) return;
        size_t i = at + kSoFar.size();
        int64_t n = 0;
        bool any = false;
        while (i < log.size() && log[i] >= '0' && log[i] <= '9') {
            n = n * 10 + (log[i++] - '0');
            any = true;
        }
        // The final log entry is added when the archive is closed.
        if (any) out_.archiveLogCount = n + 1;
    }

    void runEvents(const std::string& log) {
        if (log.find("collection interrupted by a signal") != std::string::npos) out_.interrupted = true;
        for (size_t at = log.find("A critical error occurred"); at != std::string::npos;
             at = log.find("A critical error occurred", at + 1)) {
            size_t end = log.find('\n', at);
            // The limit of 50 is shared by all entries under logs/. A last line without a newline
            // is taken to the end of the log.
            if (out_.faults.size() < 50)
                out_.faults.push_back(log.substr(at, end == std::string::npos ? end : end - at));
        }
    }

    Outcome& out_;
    std::unordered_map<std::string, EntryFacts> entries_;
    std::vector<Claim> claims_;
};

void Checker::record(const std::string& name, const std::string& content) {
    out_.records++;
    // artifacts/<artifact>/<id>.json
    std::string inner = name.substr(10, name.size() - 10 - 5);
    // Splitting at the last slash lets an artifact name hold slashes itself: a/b/id1 gives
    // artifact a/b and id id1. A record directly under artifacts/ gets an empty artifact name.
    size_t slash = inner.rfind('/');
    std::string artifact = slash == std::string::npos ? std::string() : inner.substr(0, slash);
    std::string id = slash == std::string::npos ? inner : inner.substr(slash + 1);
    // The false argument turns exceptions off, so broken JSON comes back as a discarded value and
    // costs one problem, not the whole pass.
    Json rec = Json::parse(content, nullptr, false);
    if (rec.is_discarded()) {
        out_.problems.add(kind::kRecord, name, "the record is not valid JSON");
        return;
    }
    // Configuration records return before a row or artifact statistics are made, and the type, id
    // and artifact checks below do not apply to them.
    if (artifact == "_config") {
        out_.recordTypes["config"]++;
        if (id == "artifacts" && rec.is_array()) {
            for (const auto& a : rec)
                if (a.is_string()) out_.selected.push_back(a.get<std::string>());
        } else if (id == "definitions" && rec.is_array()) {
            for (const auto& d : rec)
                if (d.is_object() && d.contains("Name") && d["Name"].is_string())
                    out_.definitions.push_back(d["Name"].get<std::string>());
        } else if (id != "artifacts" && id != "definitions") {
            out_.problems.add(kind::kRecord, name, "an unknown configuration record");
        }
        return;
    }
    if (!rec.is_object()) {
        out_.problems.add(kind::kRecord, name, "the record is not a JSON object");
        return;
    }
    std::string type = text(rec, "type");
    if (type.empty()) {
        out_.problems.add(kind::kRecord, name, "the record has no type");
        // With a type filled in, the record goes on to the last branch below, so it still gets a
        // row and is counted.
        type = "unknown";
    }
    out_.recordTypes[type]++;
    if (text(rec, "id") != id)
        out_.problems.add(kind::kRecord, name,
                          "the record's id " + quote(text(rec, "id")) + " is not its entry's name");
    if (rec.contains("artifact") && text(rec, "artifact") != artifact)
        out_.problems.add(
            kind::kRecord, name,
            "the record's artifact " + quote(text(rec, "artifact")) + " is not the folder it is stored in");

    ItemRow row;
    row.artifact = artifact;
    row.type = type;
    if (type == "file") {
        fileRecord(name, rec, row);
    } else if (type == "directory") {
        row.what = text(rec, "path");
        row.status = hasErrors(rec) ? "failed" : "listed";
        row.reason = joinErrors(rec);
    } else if (type == "process") {
        processRecord(name, rec, row);
    } else if (type == "size_cap") {
        row.what = "size cap of the source";
        row.status = "capped";
        row.reason = sprintf("copied %d file(s), %d bytes; withheld %d over max_size, %d over max_total; truncated %d",
                             number(rec, "copied"), number(rec, "copied_bytes"), number(rec, "over_max_size"),
                             number(rec, "over_max_total"), number(rec, "truncated"));
    } else if (type == "glob_truncation") {
        row.what = text(rec, "pattern");
        row.status = "truncated";
        row.reason =
            sprintf("kept the %d shallowest of more than %d matches", number(rec, "kept"), number(rec, "limit"));
    } else if (type == "glob_unreadable") {
        row.what = text(rec, "pattern");
        row.status = "unreadable";
        row.reason = sprintf("could not list %d director(ies); their contents are missing", number(rec, "count"));
    } else if (type == "registry_key") {
        row.what = text(rec, "key");
        row.status = hasErrors(rec) ? "failed" : "listed";
        row.reason = joinErrors(rec);
    } else {
        row.what = id;
        row.status = hasErrors(rec) ? "failed" : "recorded";
        row.reason = joinErrors(rec);
    }
    ArtifactStats& st = out_.artifacts[artifact];
    st.records++;
    const std::string& s = row.status;
    // The status strings set above, in fileRecord and in processRecord are matched literally. One
    // not named here falls through to failed, which is how timed out, truncated, interrupted and
    // unreadable get there, so a new status needs a place in this chain.
    if (s == "collected" || s == "listed" || s == "ran") {
        st.collected++;
    } else if (s == "withheld" || s == "not run") {
        st.withheld++;
    } else if (s == "capped" || s == "recorded") {
        // a note about the source, not an item
    } else {
        st.failed++;
    }
    // s refers to row.status, so the row may be moved only after the statistics are done. This
    // record's claims are the newest in claims_, which is why the walk back from the end can stop
    // at the first one of another record.
    out_.items.push_back(std::move(row));
    // Claims made before the row was added point at its index.
    for (auto it = claims_.rbegin(); it != claims_.rend() && it->record == name; ++it) it->item = out_.items.size() - 1;
}

void Checker::fileRecord(const std::string& name, const Json& rec, ItemRow& row) {
    Json attrs = rec.contains("attributes") && rec["attributes"].is_object() ? rec["attributes"] : Json::object();
    if (rec.contains("origin") && rec["origin"].is_object()) row.what = text(rec["origin"], "path");
    if (row.what.empty()) row.what = text(rec, "name");
    row.secret = attrs.contains("secret");
    std::string exportPath = text(rec, "export_path");
    std::string withheld = text(attrs, "content_withheld");
    // The first match decides: an export path makes the file collected even when the record also
    // has errors, which then only add to the reason.
    if (!exportPath.empty()) {
        row.status = "collected";
        std::string truncated = text(attrs, "content_truncated");
        if (!truncated.empty()) row.reason = "content truncated: " + truncated;
        if (attrs.contains("duplicate_of") && attrs["duplicate_of"].is_object())
            row.reason += (row.reason.empty() ? "" : "; ") + std::string("one copy with ") +
                          text(attrs["duplicate_of"], "artifact");
        if (hasErrors(rec)) row.reason += (row.reason.empty() ? "" : "; ") + joinErrors(rec);
        Claim c;
        c.record = name;
        c.field = "export_path";
        c.entry = exportPath;
        // Without a hashes object the three names are still entered with empty values, so finish
        // reports each as missing; an empty map would skip the digest check.
        auto h = rec.find("hashes");
        if (h != rec.end() && h->is_object())
            for (const char* k : {"MD5", "SHA-1", "SHA-256"}) c.hashes[k] = text(*h, k);
        else
            c.hashes = {{"MD5", ""}, {"SHA-1", ""}, {"SHA-256", ""}};
        claims_.push_back(std::move(c));
    } else if (!withheld.empty()) {
        row.status = "withheld";
        row.reason = withheld;
        row.refusal = refusalGroup(attrs, withheld);
    } else if (hasErrors(rec)) {
        row.status = "failed";
        row.reason = joinErrors(rec);
    } else {
        row.status = "listed";
        if (attrs.contains("duplicate_of")) row.reason = "recorded as a copy of an earlier item";
    }
}

void Checker::processRecord(const std::string& name, const Json& rec, ItemRow& row) {
    row.what = text(rec, "command_line");
    if (row.what.empty()) row.what = text(rec, "name");
    int64_t cut = number(rec, "stdout_truncated_bytes") + number(rec, "stderr_truncated_bytes");
    // The first true condition gives the only status: a command that timed out and also lost
    // output shows as timed out. Its errors reach the reason whichever status is chosen.
    if (flag(rec, "timed_out")) {
        row.status = "timed out";
    } else if (flag(rec, "interrupted")) {
        row.status = "interrupted";
    } else if (cut > 0) {
        row.status = "truncated";
    } else if (text(rec, "cim") == "not_run") {
        row.status = "not run";
    } else if (hasErrors(rec)) {
        row.status = "failed";
    } else {
        row.status = "ran";
    }
    row.reason = joinErrors(rec);
    if (text(rec, "cim") == "not_run" && row.reason.empty())
        row.reason = "not run: CIM access denied (see the CIM gate)";
    if (text(rec, "cim") == "without_cim")
        row.reason += (row.reason.empty() ? "" : "; ") + std::string("ran without its CIM queries");
    // SIZE_MAX stands for no row yet; record() replaces it once the row has been added.
    for (const char* f : {"stdout_path", "stderr_path", "stdout_utf8_path", "stderr_utf8_path"})
        claim(name, rec, f, SIZE_MAX);
    std::string in = text(rec, "stdin_path");
    if (!in.empty()) {
        Claim c;
        c.record = name;
        c.field = "stdin_path";
        c.entry = in;
        c.stdinSha256 = text(rec, "stdin_sha256");
        c.stdinBytes = rec.contains("stdin_bytes") ? number(rec, "stdin_bytes") : -1;
        claims_.push_back(std::move(c));
    }
}

void Checker::finish() {
    // Holds the artifact and entry pairs already added to an artifact's bytes. If two records of
    // one artifact name the same 100-byte entry, both rows show 100, but the artifact gains 100,
    // not 200.
    std::set<std::pair<std::string, std::string>> counted;
    for (const Claim& c : claims_) {
        auto it = entries_.find(c.entry);
        if (it == entries_.end()) {
            out_.problems.add(kind::kExport, c.record,
                              "its " + c.field + " " + quote(c.entry) + " is not in the archive");
            continue;
        }
        const EntryFacts& e = it->second;
        if (c.item < out_.items.size()) {
            // Sizes are added before the intact test, so a damaged entry contributes the bytes
            // that were inflated.
            out_.items[c.item].bytes += e.size;
            // An entry that several records of one artifact name (a copy
            // shared with an earlier item) counts once for it.
            const std::string& artifact = out_.items[c.item].artifact;
            if (counted.insert({artifact, c.entry}).second) out_.artifacts[artifact].bytes += e.size;
        }
        if (!e.intact) {
            out_.problems.add(kind::kExport, c.record,
                              "its " + c.field + " " + quote(c.entry) + " did not read back intact");
            continue;
        }
        // This counts claims, not distinct entries: an entry named by two records adds two.
        out_.exportsChecked++;
        if (!c.hashes.empty()) {
            bool checked = true;
            // Each digest is judged on its own, so one file can give up to three problems. The
            // comparison is of exact text, so letter case matters. The file counts as checked only
            // when all three are present and equal.
            for (const auto& [algo, want] : c.hashes) {
                const std::string& have = algo == "MD5" ? e.md5 : algo == "SHA-1" ? e.sha1 : e.sha256;
                if (want.empty()) {
                    out_.problems.add(kind::kRecord, c.record, "the record names stored content but has no " + algo);
                    checked = false;
                } else if (want != have) {
                    out_.problems.add(
                        kind::kDigest, c.record,
                        "its " + algo + " is " + want + ", the stored content " + quote(c.entry) + " gives " + have);
                    checked = false;
                }
            }
            if (checked) out_.digestsChecked++;
        }
        if (!c.stdinSha256.empty() && c.stdinSha256 != e.sha256)
            out_.problems.add(kind::kDigest, c.record,
                              "its stdin_sha256 is " + c.stdinSha256 + ", the stored input gives " + e.sha256);
        // The sign test must precede the cast, since -1 as uint64_t would become a huge size and
        // be reported as a mismatch.
        if (c.stdinBytes >= 0 && uint64_t(c.stdinBytes) != e.size)
            out_.problems.add(kind::kSize, c.record,
                              sprintf("its stdin_bytes is %d, the stored input has %d bytes", c.stdinBytes, e.size));
    }
}

void compareWithLog(Outcome& out) {
    const LogFacts& f = out.log;
    const std::string& where = out.logPath;
    // Hash and size are compared separately, so a log that describes another archive can give two
    // problems. Without the archive line, a reason the log gives for the missing hash is reported
    // in preference to the archive not having been closed.
    if (f.archiveLine) {
        if (f.sha256 != out.scan.sha256)
            out.problems.add(
                kind::kCustody, where,
                "the log notes SHA-256 " + f.sha256 + " for the archive, the archive's is " + out.scan.sha256);
        if (f.size != out.scan.fileSize)
            out.problems.add(
                kind::kCustody, where,
                sprintf("the log notes %d bytes for the archive, the archive has %d", f.size, out.scan.fileSize));
    } else if (!f.notComputed.empty()) {
        out.problems.add(kind::kLog, where, "the run could not compute the archive's SHA-256: " + f.notComputed);
    } else {
        out.problems.add(kind::kLog, where,
                         "the log has no \"Archive ...: SHA-256\" line: the run did not close its archive");
    }
    if (f.countLine) {
        if (f.entries != out.scan.entries)
            out.problems.add(
                kind::kCount, where,
                sprintf("the log's closing line counts %d entries, the archive holds %d", f.entries, out.scan.entries));
        // Folders of both sides are walked, since either may lack one. With files=3 in the log but
        // files=3 and extra=1 in the archive, extra is entered as 0 and reported as 0 against 1.
        // try_emplace leaves the logged counts alone.
        std::map<std::string, uint64_t> all = f.folders;
        for (const auto& [k, v] : out.folders) all.try_emplace(k, 0);
        for (const auto& [folder, logged] : all) {
            auto it = out.folders.find(folder);
            uint64_t have = it == out.folders.end() ? 0 : it->second;
            if (have != logged)
                out.problems.add(
                    kind::kCount, where,
                    sprintf("the log's closing line counts %s=%d, the archive holds %d", folder, logged, have));
        }
    } else {
        out.problems.add(kind::kLog, where,
                         "the log has no closing count line (\"Collection done. Archive entries: ...\")");
    }
}

}  // namespace

Error verifyArchive(const std::string& archive, const std::string& logPath, const wlzip::HmacSha1Key& password,
                    Outcome& out, const Progress& progress) {
    out = Outcome();
    out.archive = archive;
    out.logPath = logPath;
    Checker checker(out);
    // On this return the claims are unsettled and out holds only what the pass gathered so far, so
    // a caller must look at the error before relying on verified().
    if (Error err = scanArchive(archive, password, checker, out.problems, out.scan, progress)) return err;
    checker.finish();
    if (!logPath.empty()) {
        // An unreadable log becomes a problem, not an error return, and leaves logRead false; the
        // findings about the archive stand.
        if (Error err = readLog(logPath, baseName(archive), out.log)) {
            out.problems.add(kind::kLog, logPath, "the log file cannot be read: " + err.message());
        } else {
            out.logRead = true;
            compareWithLog(out);
        }
    } else if (out.archiveLogCount >= 0 && uint64_t(out.archiveLogCount) != out.scan.entries) {
        // The archive's own count is compared only when no log file was given. Its -1, meaning no
        // count was found, has to be excluded before the cast to unsigned.
        out.problems.add(kind::kCount, archive,
                         sprintf("the archive's own log counts %d entries (with its final log entry), the archive "
                                 "holds %d",
                                 out.archiveLogCount, out.scan.entries));
    }
    return {};
}

}  // namespace wl::verify
