// Tested by tests/files/copykeys_test.cpp, tests/files/filecollect_test.cpp and tests/files/sizecap_test.cpp.
#include "collector/files/filecollect.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/pathsafety/cloud.h"
#include "collector/credpolicy/credpolicy.h"
#include "collector/files/digestset.h"
#include "common/format.h"
#include "common/paths.h"

namespace wl::files {

FilePathOps filePathOps{
    [](const std::string& path) { return path; },
    [](const std::string&) { return ContentRefusal{}; },
    [](const std::string&) { return std::string(); },
};

namespace {

// Reads of an opened source file as a Reader.
class SourceReader : public Reader {
public:
    explicit SourceReader(fs::File& f) : f_(f) {}
    Error read(void* buf, size_t n, size_t& got) override { return f_.read(buf, n, got); }

private:
    fs::File& f_;
};

bool notFound(const Error& err) {
    if (err.is(ErrNotExist)) return true;
    return paths::lowerASCII(err.message()).find("not found") != std::string::npos;
}

void setCopyFailed(File& record) { record.Attributes["copy_failed"] = true; }

// A copy that was attempted and left (part of) an entry.
void markCopyFailed(File& record, const std::string& entry, const std::string& message) {
    setCopyFailed(record);
    record.ExportPath = entry;
    record.Attributes["incomplete_export"] = true;
    record.AddError("copy failed: " + message);
}

std::string slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

constexpr size_t kCopyBuffer = 256 * 1024;

}  // namespace

std::string storeTypeName(const FileContext& ctx) {
    if (!ctx.storeType.empty()) return ctx.storeType;
    if (ctx.store == nullptr) return "<nil>";
    const char* raw = typeid(*ctx.store).name();
#if defined(__GNUG__)
    int status = 0;
    char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && d != nullptr) {
        std::string out = std::string("*") + d;
        std::free(d);
        return out;
    }
    std::free(d);
#endif
    return std::string("*") + raw;
}

Error createFile(FileContext& ctx, const std::string& artifact, bool copy, const std::string& path,
                 std::optional<File>& out) {
    SourceStat st = statSource(ctx, artifact, copy, path);
    out.reset();
    if (!st.record) return {};
    if (st.copyAllowed && copy && st.info) {
        out = storeContents(ctx, std::move(*st.record), st.path, *st.info);
        // A copy left pending: its record comes once the store answers.
        if (ctx.handedOver) out.reset();
    } else {
        out = std::move(st.record);
    }
    return {};
}

namespace {

// The paths dropped as aliases of this one, on its record.
void noteAliases(FileContext& ctx, const std::string& path, SourceStat& st) {
    if (!st.record || ctx.aliases.empty()) return;
    auto it = ctx.aliases.find(path);
    if (it == ctx.aliases.end()) return;
    if (!st.record->Attributes.is_object()) st.record->Attributes = Json::object();
    st.record->Attributes["aliases"] = it->second;
}

SourceStat examineSource(FileContext& ctx, const std::string& artifact, bool copy, const std::string& path);

}  // namespace

SourceStat statSource(FileContext& ctx, const std::string& artifact, bool copy, const std::string& path) {
    ctx.taken.reset();
    if (ExaminedAhead* e = ctx.examinedAhead.get()) {
        std::shared_ptr<ExaminedAhead> taken = std::move(ctx.examinedAhead);
        if (e->artifact == artifact && e->copy == copy && e->path == path) {
            SourceStat st = std::move(e->st);
            noteAliases(ctx, path, st);
            // The judgement and the opened file serve this path's turn.
            if (!e->judgedPath.empty()) ctx.taken = std::move(taken);
            return st;
        }
    }
    SourceStat st = examineSource(ctx, artifact, copy, path);
    noteAliases(ctx, path, st);
    return st;
}

namespace {

// The examination statSource took for this canonical path, if any.
ExaminedAhead* takenFor(FileContext& ctx, const std::string& path) {
    return ctx.taken && ctx.taken->judgedPath == path ? ctx.taken.get() : nullptr;
}

}  // namespace

ExaminedAhead::~ExaminedAhead() {
    if (file) file->close();
}

void examineAhead(FileContext& ctx, ExaminedAhead& out, int64_t maxSize) {
    out.st = examineSource(ctx, out.artifact, out.copy, out.path);
    if (!out.copy || !out.st.copyAllowed || !out.st.info) return;
    const std::string& path = out.st.path;
    // As storeContents asks, in its order.
    out.refusal = filePathOps.contentRefusal ? filePathOps.contentRefusal(path) : ContentRefusal{};
    out.judgedPath = path;
    if (!out.refusal.reason.empty()) return;
    if (!out.refusal.linkKnown) {
        out.refusal.link = filePathOps.linkRefusal ? filePathOps.linkRefusal(path) : std::string();
        out.refusal.linkKnown = true;
    }
    if (!out.refusal.link.empty()) return;
    credpolicy::labelSecret(*out.st.record, path);
    out.labelled = true;
    int64_t size = out.st.info->size;
    if (size <= 0 || (maxSize > 0 && size > maxSize)) return;
    out.openErr = ctx.fsys->open(path, out.file);
    out.opened = true;
    if (out.openErr || !out.file || size > kReadAhead) return;
    // One byte more than the file's size tells whether it ends there.
    size_t want = static_cast<size_t>(size) + 1;
    out.head.resize(want);
    size_t have = 0;
    for (;;) {
        size_t got = 0;
        Error err = out.file->read(out.head.data() + have, want - have, got);
        have += got;
        if (err) {
            if (err.is(ErrEOF)) {
                out.headEnded = true;
            } else {
                out.headErr = err;
            }
            break;
        }
        if (got == 0) {
            out.headEnded = true;
            break;
        }
        if (have == want) break;
    }
    out.head.resize(have);
}

namespace {

// A file's reads through its head read ahead: the head's bytes, then the
// read that ended it (the end, an error) or the rest of the file.
class HeadReader : public Reader {
public:
    HeadReader(const ExaminedAhead& ahead, Reader& rest) : ahead_(ahead), rest_(rest) {}
    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (at_ < ahead_.head.size()) {
            got = std::min(n, ahead_.head.size() - at_);
            std::memcpy(buf, ahead_.head.data() + at_, got);
            at_ += got;
            return {};
        }
        if (ahead_.headErr) return ahead_.headErr;
        if (ahead_.headEnded) return ErrEOF;
        return rest_.read(buf, n, got);
    }

private:
    const ExaminedAhead& ahead_;
    Reader& rest_;
    size_t at_ = 0;
};

}  // namespace

namespace {

SourceStat examineSource(FileContext& ctx, const std::string& artifact, bool copy, const std::string& path) {
    SourceStat st;
    st.path = filePathOps.canonicalSource ? filePathOps.canonicalSource(path) : path;
    File rec = collector::NewFile();
    rec.Artifact = artifact;
    rec.Name = paths::base(st.path);
    rec.Origin = Json::object();
    rec.Origin["path"] = st.path;

    if (st.path.find('*') != std::string::npos || st.path.find("%%") != std::string::npos) {
        rec.AddError("path contains unknown expanders");
        st.record = std::move(rec);
        return st;
    }
    fs::FileInfo info;
    if (Error err = ctx.fsys->stat(st.path, info)) {
        if (notFound(err)) return st;
        rec.AddError(err.message());
        st.record = std::move(rec);
        return st;
    }
    if (info.isDir() && copy) return st;
    setFileInfo(rec, info);
    st.record = std::move(rec);
    st.info = info;
    st.copyAllowed = true;
    return st;
}

}  // namespace

void setFileInfo(File& record, const fs::FileInfo& info) {
    record.Size = static_cast<double>(info.size);
    Json attrs = Json::object();
    if (info.sys) {
        // The system data's times are the source file system's "created",
        // "modified" and "accessed" texts.
        const fs::WinAttributeData& d = *info.sys;
        if (d.creationTime != 0) record.Ctime = collector::rfc3339Nano(fs::filetimeToUnixNanos(d.creationTime));
        if (d.lastWriteTime != 0) record.Mtime = collector::rfc3339Nano(fs::filetimeToUnixNanos(d.lastWriteTime));
        if (d.lastAccessTime != 0) record.Atime = collector::rfc3339Nano(fs::filetimeToUnixNanos(d.lastAccessTime));
    }
    attrs["stat_size"] = info.size;
    record.Attributes = std::move(attrs);
}

File storeContents(FileContext& ctx, File record, const std::string& path, const fs::FileInfo& info) {
    // A withheld file is remembered under its path: a copy still pending
    // under the same key is remembered first, as it came first.
    if (ctx.pending && ctx.settlePending && ctx.pending->touches(path, {})) ctx.settlePending();
    // 1. Where the file lies: outside the local disks, cloud-only, list-only.
    const ExaminedAhead* ahead = takenFor(ctx, path);
    ContentRefusal refusal = ahead                        ? ahead->refusal
                             : filePathOps.contentRefusal ? filePathOps.contentRefusal(path)
                                                          : ContentRefusal{};
    if (!refusal.reason.empty()) {
        logf("%s: content not read, %q", path, refusal.reason);
        if (refusal.outsideLocal) {
            record.Attributes["content_withheld"] = refusal.reason;
        } else {
            pathsafety::withholdCloudOnly(record, refusal.reason, refusal.attributes, refusal.drive);
        }
        rememberWithheld(ctx, record, path, {});
        return record;
    }
    // 2. The file itself is a link (told by the judgement above when its
    // directory entry answered).
    std::string link = refusal.linkKnown       ? refusal.link
                       : filePathOps.linkRefusal ? filePathOps.linkRefusal(path)
                                                 : std::string();
    if (!link.empty()) {
        record.Attributes["content_withheld"] = link;
        rememberWithheld(ctx, record, path, {});
        return record;
    }
    // 3. Files that hold credentials are labelled and copied as any other.
    if (!ahead || !ahead->labelled) credpolicy::labelSecret(record, path);
    // 4. Empty files get no entry and no digests.
    if (info.size <= 0) return record;
    return copyContents(ctx, std::move(record), path, info.size, info.modTime);
}

namespace {

// What copyContents remembers of a copy once its record is complete.
File& rememberCopied(FileContext& ctx, File& record, const PendingCopy& p) {
    rememberCopy(ctx, p.keys, record, p.path, p.errorsBefore, p.stamp);
    if (record.Attributes.is_object() && record.Attributes.contains("content_truncated"))
        rememberWithheld(ctx, record, p.path, p.keys);
    if (ctx.capping && !record.ExportPath.empty()) ctx.capping->copied++;
    return record;
}

// The copy up to the moment its entry is handed to the store. False when
// the record is complete already (the file or the entry could not be
// opened): then it stays in `record`; else it went to `p`, whose
// completion waits for the store's answer.
bool beginCopy(FileContext& ctx, File& record, const std::string& path, int64_t size, int64_t modTime, PendingCopy& p) {
    p.path = path;
    std::unique_ptr<fs::File> src;
    Error openErr;
    ExaminedAhead* ahead = takenFor(ctx, path);
    if (ahead && !ahead->opened) ahead = nullptr;
    if (ahead) {
        // Opened (and a small file read) while the path was examined ahead
        // of its turn.
        openErr = ahead->openErr;
        src = std::move(ahead->file);
        ahead->opened = false;
    } else {
        openErr = ctx.fsys->open(path, src);
    }
    if (Error err = openErr) {
        setCopyFailed(record);
        record.AddError("copy failed: " + sprintf("error opening file %s: %v", path, err));
        return false;
    }
    std::string name = storePath(ctx.host, path);
    std::string stored;
    Writer* w = nullptr;
    Error err;
    collector::ModTimeStore* mts = asModTimeStore(ctx.store);
    if (mts != nullptr && modTime != 0) {
        err = mts->StoreFileModified(name, modTime, stored, w);
    } else {
        err = ctx.store->StoreFile(name, stored, w);
    }
    if (err) {
        if (Error cerr = src->close()) logf("%s: close: %v", path, cerr);
        record.AddError(sprintf("error storing file: %v", err));
        return false;
    }
    // Every read first asks whether the collection was interrupted, so that
    // the copy of a large file ends at its next read.
    SourceReader file(*src);
    std::optional<HeadReader> headed;
    if (ahead) headed.emplace(*ahead, file);
    Reader& source = headed ? static_cast<Reader&>(*headed) : file;
    InterruptReader reader(source);
    // Once the contents are in, the store packs the entry (on another
    // thread where it can) while the digests are computed, the source is
    // closed and the collection examines its next paths. A store that can
    // answer later gives a ticket for its answer.
    collector::DeferredFinisher* deferred = asDeferredFinisher(ctx.store);
    collector::EntryFinisher* finisher = asEntryFinisher(ctx.store);
    bool handed = false;
    auto ended = [&] {
        if (handed) return;
        handed = true;
        if (deferred) {
            p.ticket = deferred->EndDeferred();
        } else if (finisher) {
            finisher->EndContents();
        }
    };
    p.copy = hashCopy(*w, cappedReader(ctx.cap(), reader, p.capReaders), ended);
    ended();
    if (Error cerr = src->close()) logf("%s: close: %v", path, cerr);
    if (ctx.whileStoring) {
        std::function<void()> meanwhile = std::move(ctx.whileStoring);
        ctx.whileStoring = nullptr;
        meanwhile();
    }
    p.record = std::move(record);
    p.entry = slashes(stored);
    p.size = size;
    return true;
}

// The store's answer for a copy's entry, and the record that follows from it.
File finishNew(FileContext& ctx, PendingCopy& p) {
    File record = std::move(p.record);
    // The entry's last bytes are stored now, so that the record tells
    // whether the entry made it into the archive. A store that failed (a
    // full disk) drops the entry: the record then names no entry; one that
    // had failed before the entry's turn took none of it, as when it
    // refuses the entry at once.
    Error ferr;
    bool refused = false;
    if (collector::DeferredFinisher* deferred = asDeferredFinisher(ctx.store)) {
        ferr = deferred->FinishDeferred(p.ticket, refused);
    } else if (collector::EntryFinisher* finisher = asEntryFinisher(ctx.store)) {
        ferr = finisher->FinishEntry();
    }
    if (refused) {
        record.AddError(sprintf("error storing file: %v", ferr));
        return record;
    }
    const std::string& path = p.path;
    const std::string& entry = p.entry;
    if (ferr) {
        setCopyFailed(record);
        record.AddError("copy failed: " + sprintf("%s %s -> store %s: %v", storeTypeName(ctx), path, entry, ferr));
        return record;
    }
    const HashResult& copy = p.copy;
    if (copy.err) {
        markCopyFailed(record, entry, sprintf("%s %s -> store %s: %v", storeTypeName(ctx), path, entry, copy.err));
        if (copy.err.is(ErrCollectorInterrupted)) {
            record.Attributes["interrupted"] = true;
            logf("%s: copy interrupted, the entry %s holds only its first part", path, entry);
        }
        return record;
    }
    finishCopy(record, path, entry, p.size, copy);
    markCut(ctx.cap(), record, p.capReaders);
    return record;
}

}  // namespace

bool PendingCopy::touches(const std::string& other, const std::vector<std::string>& otherKeys) const {
    auto changed = [&](const std::string& k) {
        return k == pathKey || std::find(keys.begin(), keys.end(), k) != keys.end();
    };
    if (changed(pathCopyKey(other))) return true;
    return std::any_of(otherKeys.begin(), otherKeys.end(), changed);
}

File settleCopy(FileContext& ctx, PendingCopy& p) {
    File record = finishNew(ctx, p);
    return rememberCopied(ctx, record, p);
}

File copyContents(FileContext& ctx, File record, const std::string& path, int64_t size, int64_t modTime) {
    std::vector<std::string> keys = copyKeysOf(ctx, path);
    // The memory of copies is asked below: a copy still pending that would
    // change what it answers for this file is settled first.
    if (ctx.pending && ctx.settlePending && ctx.pending->touches(path, keys)) ctx.settlePending();
    SourceStamp stamp = newSourceStamp(size, modTime);
    if (!keys.empty() && earlierCopy(ctx, record, path, keys, stamp)) return record;
    if (skipCopiedFile(ctx, record, path, keys, nullptr)) return record;
    CapVerdict verdict = admit(ctx.cap(), size);
    if (!verdict.admitted()) {
        withholdBySize(ctx, record, path, verdict.refusal, verdict.cap);
        rememberWithheld(ctx, record, path, keys);
        return record;
    }
    auto p = std::make_shared<PendingCopy>();
    p->keys = std::move(keys);
    p->pathKey = pathCopyKey(path);
    p->stamp = stamp;
    p->errorsBefore = record.Errors.size();
    if (!beginCopy(ctx, record, path, size, modTime, *p)) return rememberCopied(ctx, record, *p);
    if (ctx.deferCopies) {
        ctx.handedOver = std::move(p);
        return File{};
    }
    return settleCopy(ctx, *p);
}

File& finishCopy(File& record, const std::string& path, const std::string& entry, int64_t reported,
                 const HashResult& copy) {
    if (copy.copied == 0 && reported > 0) {
        markCopyFailed(record, entry, sprintf("%s: copied 0 of %d bytes", path, reported));
        return record;
    }
    if (copy.copied != reported)
        record.AddError(sprintf("filesize parsed is %d, copied %d bytes", reported, copy.copied));
    record.Size = static_cast<double>(copy.copied);
    record.ExportPath = slashes(entry);
    record.Hashes = copy.hashes;
    return record;
}

HashResult hashCopy(Writer& sink, Reader& src, const std::function<void()>& ended) {
    HashResult res;
    // Buffers taken in turn when one is full: the digests of what was read
    // are computed (on the digest set's helpers, or at its next piece) while
    // the next reads go to the rest of the buffer or to the next ones, so
    // the sink hears of the end before the last digests are computed. One
    // more buffer than the pieces the digest set may hold: a buffer is
    // taken again only after that many pieces were posted, each read into
    // one of the buffers between. Left uninitialized: a small file touches
    // only the pages it fills, and the next buffers are made only for a file
    // that fills one. Declared before the digest set, which lets go of the
    // buffers first.
    constexpr size_t kBuffers = DigestSet::kMostPosted + 1;
    std::unique_ptr<char[]> space[kBuffers];
    space[0].reset(new char[kCopyBuffer]);
    DigestSet digests;
    size_t cur = 0;  // the buffer being filled
    size_t at = 0;   // how much of it is
    int64_t total = 0;
    for (;;) {
        if (at == kCopyBuffer) {
            cur = (cur + 1) % kBuffers;
            if (!space[cur]) space[cur].reset(new char[kCopyBuffer]);
            at = 0;
        }
        char* buf = space[cur].get() + at;
        size_t got = 0;
        Error rerr = src.read(buf, kCopyBuffer - at, got);
        if (got > 0) {
            std::string_view chunk(buf, got);
            if (Error werr = sink.write(chunk)) {
                res.err = werr;
                return res;
            }
            digests.post(chunk);
            at += got;
            total += static_cast<int64_t>(got);
        }
        if (rerr) {
            if (rerr.is(ErrEOF)) break;
            res.err = rerr;
            return res;
        }
        if (got == 0) {
            // A reader that returns nothing and no error: treat as the end
            // rather than spinning.
            break;
        }
    }
    if (ended) ended();
    res.copied = total;
    DigestSet::Hex hex = digests.finish();
    res.hashes["MD5"] = hex.md5;
    res.hashes["SHA-1"] = hex.sha1;
    res.hashes["SHA-256"] = hex.sha256;
    return res;
}

std::string storePath(const std::string& host, const std::string& path) {
    std::string p = path;
    for (char& c : p)
        if (c == ':') c = '_';
    std::string joined = "files/" + host + "/" + p;
    std::string out = paths::clean(joined);
    return out;
}

}  // namespace wl::files
