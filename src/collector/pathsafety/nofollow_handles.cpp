// Files and status over a no-follow handle: an opened object as a file, the
// entries of an opened directory, the status of the object itself and its
// attributes; and the reading of one directory record.
// Tested by tests/pathsafety/nofollow_test.cpp, tests/pathsafety/sim_test.cpp and
// tests/pathsafety/folders_sim_test.cpp.
#include "collector/pathsafety/nofollow.h"

#include "collector/pathsafety/nofollow_internal.h"
#include "collector/pathsafety/winpath.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::pathsafety {

using namespace nofollow_detail;

namespace nofollow_detail {

// Puts files, listings and status on top of handles that openNoFollow returns. openFile passes its
// handle to a HandleFile, which from then on owns it. Listings arrive as raw buffers in
// readDirEntries, which parseEntries cuts into records with parseDirRecord. The strict status
// calls share statWith: it opens the object first and turns to the directory entry only when the
// open is denied or blocked by sharing, while ownStat asks the entry first and opens second.
bool parseDirRecord(const std::string& buf, size_t at, std::string& name, NtDirEntry& e, uint32_t& next) {
    platform::FullDirRecord r;
    if (!platform::parseFullDirRecord(buf, at, r)) return false;
    next = r.next;
    name = utf8::fromUTF16(r.name);
    e = NtDirEntry();
    e.created = r.created;
    e.accessed = r.accessed;
    e.modified = r.modified;
    e.changed = r.changed;
    e.size = r.size;
    e.attrs = r.attributes;
    // For a reparse point the record's EA size field carries the reparse tag; for other objects it
    // is a real size, so the tag stays 0.
    if (e.attrs & kAttrReparsePoint) e.tag = r.eaSize;
    return true;
}

}  // namespace nofollow_detail

// ---- open files over a handle ----

namespace {

// Builds the status in the same NtDirEntry form that listings use, so that entryFileInfo derives
// both alike.
Error handleStat(NtHandle h, const std::string& name, fs::FileInfo& out) {
    HandleInfo hi;
    if (Error e = platform::nt().handleInfo(h, hi)) return e;
    uint32_t tag = 0;
    if (hi.attributes & kAttrReparsePoint) {
        uint32_t a = 0;
        // The tag is an extra: when the native query is unavailable or fails, the tag is 0 and the
        // status still succeeds.
        if (platform::nt().ntProcLookup(NtProc::QueryInformationFile) ||
            ntFailed(platform::nt().ntQueryAttributeTag(h, a, tag)))
            tag = 0;
    }
    NtDirEntry e;
    e.attrs = hi.attributes;
    e.tag = tag;
    e.created = hi.created;
    e.accessed = hi.accessed;
    e.modified = hi.modified;
    // The last write time serves as the change time too, whereas an entry read from a listing
    // brings its own change time.
    e.changed = hi.modified;
    e.size = hi.size;
    out = entryFileInfo(name, e);
    return {};
}

// Owns the handle; kInvalidHandle in h_ means closed, and read, stat and readDir then return
// ErrClosed. path_ only labels errors, and name_ is the name the status reports.
class HandleFile : public fs::File {
public:
    HandleFile(NtHandle h, std::string path, std::string name)
        : h_(h), path_(std::move(path)), name_(std::move(name)) {}
    ~HandleFile() override { close(); }

    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (h_ == kInvalidHandle) return pathError("read", path_, ErrClosed);
        Error e = platform::nt().readHandle(h_, buf, n, got);
        // End of file is returned bare, without the path error around it, so that callers can
        // recognise it.
        if (e && !e.is(ErrEOF)) return pathError("read", path_, e);
        return e;
    }
    Error stat(fs::FileInfo& out) override {
        if (h_ == kInvalidHandle) return pathError("stat", path_, ErrClosed);
        if (Error e = handleStat(h_, name_, out)) return pathError("stat", path_, e);
        return {};
    }
    // Each call lists the whole directory again, since readDirEntries restarts the scan; there is
    // no position kept between calls.
    Error readDir(std::vector<fs::DirEntry>& out) override {
        out.clear();
        if (h_ == kInvalidHandle) return pathError("readdir", path_, ErrClosed);
        std::vector<std::pair<std::string, NtDirEntry>> entries;
        if (Error err = readDirEntries(h_, entries)) return pathError("readdir", path_, err);
        for (const auto& [name, e] : entries) {
            fs::DirEntry d;
            d.info = entryFileInfo(name, e);
            d.name = name;
            d.type = d.info->mode & fs::ModeType;
            out.push_back(std::move(d));
        }
        return {};
    }
    // Closing twice is harmless: the second call finds kInvalidHandle and succeeds, which the
    // destructor relies on after an explicit close.
    Error close() override {
        if (h_ == kInvalidHandle) return {};
        platform::nt().closeHandle(h_);
        h_ = kInvalidHandle;
        return {};
    }

private:
    NtHandle h_;
    std::string path_;
    std::string name_;
};

// Follows the chain of records through one buffer. 68 is the size of a record's fixed part before
// its name, so a shorter rest ends the loop without an error.
bool parseEntries(const std::string& buf, std::vector<std::pair<std::string, NtDirEntry>>& out) {
    size_t at = 0;
    while (at + 68 <= buf.size()) {
        std::string name;
        NtDirEntry e;
        uint32_t next = 0;
        if (!parseDirRecord(buf, at, name, e, next)) return false;
        if (name != "." && name != "..") out.emplace_back(name, e);
        if (next == 0) break;
        // Compared with the bytes left, so the sum cannot overflow. With 200 bytes and at = 120,
        // next = 80 lands on the end and stops the loop, while 81 is malformed.
        if (next > buf.size() - at) return false;
        at += next;
    }
    return true;
}

}  // namespace

// Gathers the entries over as many queries as the directory needs. On an error, out may already
// hold the entries of earlier buffers.
Error readDirEntries(NtHandle h, std::vector<std::pair<std::string, NtDirEntry>>& out) {
    out.clear();
    if (platform::nt().ntProcLookup(NtProc::QueryDirectoryFile)) return ErrInvalid;
    // Only the first query restarts the scan, so a handle listed before starts from the top; a
    // restart on later queries would return the first entries again.
    bool restart = true;
    for (;;) {
        std::string buf;
        NtStatus st = platform::nt().ntQueryDirectory(h, nullptr, false, restart, 65536, buf);
        restart = false;
        // Tested before ntFailed, so that an exhausted or empty listing ends normally and is not
        // reported as an error.
        if (st == kStatusNoMoreFiles || st == kStatusNoSuchFile) break;
        if (ntFailed(st)) return ntStatusError(st);
        if (!parseEntries(buf, out)) return newError("malformed directory listing");
        // A success without data would otherwise repeat the query without end.
        if (buf.empty()) break;
    }
    // Byte order of the UTF-8 names, whatever order the file system gave: "B" comes before "a".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return {};
}

// name is not used for the open, only for the status the file reports later. On failure out is
// left as it was.
Error openFile(const std::string& path, const std::string& name, uint32_t access, uint32_t sharing, uint32_t options,
               std::unique_ptr<fs::File>& out) {
    NtHandle h = kInvalidHandle;
    if (Error e = openNoFollow(path, access, sharing, options, h)) return e;
    out = std::make_unique<HandleFile>(h, path, name);
    return {};
}

namespace {

std::string statName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    std::string b = baseOfWin(p);
    return b.empty() ? p : b;
}

// entryMayBeLink says whether a reparse point's own directory entry is an acceptable answer when
// the object does not open.
Error statWith(const std::string& path, uint32_t options, bool entryMayBeLink, fs::FileInfo& out) {
    std::unique_ptr<fs::File> f;
    Error err = openFile(path, statName(path), kFileReadAttributes, kShareAll, options, f);
    if (!err) {
        Error e = f->stat(out);
        f->close();
        return e;
    }
    const PathError* pe = err.as<PathError>();
    // The system code sits inside the path error, as either of two error types; -1 stays when it
    // is neither, and then the fallback is not tried.
    Error cause = pe ? pe->err : Error();
    long code = -1;
    if (auto se = cause.as<SysError>()) code = se->code;
    if (auto ke = cause.as<KindError>()) code = ke->code;
    if (pe && pe->op == "open" && (code == kErrorSharingViolation || code == kErrorAccessDenied)) {
        NtDirEntry e;
        // dirEntryOf returns an error, so the negation means that the entry was found. A link's
        // entry describes the link and not its target, hence the refusal unless the caller wants
        // the link.
        if (!dirEntryOf(path, e) && (entryMayBeLink || !(e.attrs & kAttrReparsePoint))) {
            WinSplit s = splitWinRoot(plainOSPath(path));
            // A root has no last element, so its name comes from the path.
            out = entryFileInfo(s.elems.empty() ? statName(path) : s.elems.back(), e);
            return {};
        }
    }
    return err;
}

}  // namespace

Error statStrict(const std::string& path, fs::FileInfo& out) {
    return statWith(path, kFileOpenForBackupIntent, false, out);
}

// Opens a link in the last place as itself, so the link's own entry is also a valid fallback.
Error lstatStrict(const std::string& path, fs::FileInfo& out) {
    return statWith(path, kFileOpenReparsePoint | kFileOpenForBackupIntent, true, out);
}

Error ownStat(const std::string& path, const std::string& name, fs::FileInfo& out) {
    NtDirEntry e;
    if (!dirEntryOf(path, e)) {
        out = entryFileInfo(name, e);
        return {};
    }
    // Reached when the entry could not be read. The no-recall option keeps this open from fetching
    // the content of a file held in remote storage.
    std::unique_ptr<fs::File> f;
    if (Error err = openFile(path, name, kFileReadAttributes, kShareAll,
                             kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileOpenNoRecall, f))
        return err;
    Error err = f->stat(out);
    f->close();
    return err;
}

// ---- attributes ----

bool fileAttributes(const std::string& path, uint32_t& attrs) {
    attrs = 0;
    NtHandle h = kInvalidHandle;
    if (openNoFollow(path, kFileReadAttributes, kShareAll, kFileOpenReparsePoint | kFileOpenForBackupIntent, h))
        return false;
    uint32_t tag = 0;
    bool ok = sysNT().tag(h, attrs, tag);
    platform::nt().closeHandle(h);
    // Callers see 0 after a failed query, whatever it had written.
    if (!ok) attrs = 0;
    return ok;
}

// Takes both values from the directory entry and opens no handle here on the object itself; both
// are 0 on failure.
bool entryAttributes(const std::string& path, uint32_t& attrs, uint32_t& tag) {
    attrs = tag = 0;
    NtDirEntry e;
    if (dirEntryOf(path, e)) return false;
    attrs = e.attrs;
    tag = e.tag;
    return true;
}

}  // namespace wl::pathsafety
