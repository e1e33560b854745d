// File collection: one expanded path of a FILE or DIRECTORY source becomes a
// File record, and for a FILE source the contents are copied into the
// archive while their MD5, SHA-1 and SHA-256 digests are computed in the
// same pass. Before anything is read, the path is judged in a fixed order:
// refused places and links are recorded without contents, credential files
// are labelled, earlier copies are reused and size caps are applied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/files/copykeys.h"
#include "collector/records.h"
#include "collector/files/sizecap.h"
#include "collector/store.h"
#include "common/errors.h"
#include "common/fs.h"
#include "common/io.h"
#include "common/jsonout.h"

namespace wl::files {

// The collection's records and store (collector/records.h, collector/store.h).
using collector::File;
using collector::Store;

// What file collection needs of the collector.
struct FileContext {
    Store* store = nullptr;
    fs::FS* fsys = nullptr;  // the source file system
    std::string host;        // the machine's name; empty when unknown
    // The name that stands for the store's type in copy failures; empty: the
    // store's own type name.
    std::string storeType;

    // The copy keys of a source path (see copykeys.h); the collector sets
    // it with its host-path resolver. Empty: no de-duplication.
    CopyKeyFunc copyKeys;
    // The identity (volume and file number) of the file at a source path,
    // "" when unknown; decides whether two spellings of a path are one file
    // where real paths do not. Empty: not asked.
    std::function<std::string(const std::string& path)> fileIdentity;
    // Copies and withheld files of the run so far.
    CopyMemory memory;
    // The skip_copied attribute of the FILE source being collected.
    bool skipCopied = false;
    // The paths that the expansion of the source being collected dropped
    // as aliases, by the source path that was kept.
    std::map<std::string, std::vector<std::string>> aliases;
    // The size caps of the FILE source being collected; none: no caps.
    std::optional<SizeCap> capping;
    SizeCap* cap() { return capping ? &*capping : nullptr; }
    // Work for the collecting thread while a copied file's entry is packed
    // (between the end of its contents and the store's answer); the
    // collection examines the next path there.
    std::function<void()> whileStoring;
    // A path examined there or by the examiner's threads, for statSource
    // to take; what statSource took, for storeContents and the copy of the
    // same path (the judgement and the opened file).
    std::shared_ptr<struct ExaminedAhead> examinedAhead;
    std::shared_ptr<struct ExaminedAhead> taken;
    // The threads that examine a long source's paths ahead of their turn
    // (see examiner.h): -1 as many as the processors allow, 0 none.
    int examinerThreads = -1;
    // Copies whose answer from the store is taken later (see PendingCopy),
    // when the collection of a source sets deferCopies (its store must be
    // a collector::DeferredFinisher). handedOver: the copy that createFile
    // left pending (that path's record then comes from settleCopy);
    // pending: the one before it, not yet settled; settlePending settles
    // that one (completes and stores its record) when a later path's
    // collection depends on it.
    bool deferCopies = false;
    std::shared_ptr<struct PendingCopy> handedOver, pending;
    std::function<void()> settlePending;
};

// The judgement of a path's contents by the path-safety code: an empty
// reason means the file may be read.
struct ContentRefusal {
    std::string reason;
    bool outsideLocal = false;  // the file lies outside the local disks
    uint32_t attributes = 0;    // the file's attributes (cloud-only refusals)
    std::string drive;          // the list-only drive holding it, if any
    // Whether the judgement already told if the file itself is a link (the
    // link check then asks nothing more), and its answer: the text of
    // linkRefusal, "" for none.
    bool linkKnown = false;
    std::string link;
};

// Operations of the path-safety code that file collection consults. Until
// that code installs its own, paths are used as given and every file may be
// read.
struct FilePathOps {
    // The path to record (canonical letter case and aliases resolved).
    std::function<std::string(const std::string& path)> canonicalSource;
    // Whether the file's contents may be read where it lies.
    std::function<ContentRefusal(const std::string& path)> contentRefusal;
    // Whether the file is itself a link (reason text, or empty).
    std::function<std::string(const std::string& path)> linkRefusal;
};
extern FilePathOps filePathOps;

// The outcome of examining one path.
struct SourceStat {
    std::string path;                  // the canonical source path
    std::optional<File> record;        // none: the path is not recorded
    std::optional<fs::FileInfo> info;  // the path's information, when examined
    bool copyAllowed = false;
};

// statSource's answer for a path, made before its turn; by the examiner's
// threads also the judgement of its contents and, for a copy that may be
// read, the opened file (closed unread when the copy is not made).
struct ExaminedAhead {
    std::string artifact;
    bool copy = false;
    std::string path;
    SourceStat st;
    // The canonical path (st.path, kept here when st is taken) when its
    // contents were judged: refusal is then contentRefusal's answer, with
    // the link check's answer in it (linkKnown set).
    std::string judgedPath;
    // The record was labelled as a credential file's where it is one.
    bool labelled = false;
    ContentRefusal refusal;
    // ctx.fsys->open's answer for judgedPath, when opened.
    bool opened = false;
    Error openErr;
    std::unique_ptr<fs::File> file;
    // A small file's first bytes, read from `file` ahead of its turn (the
    // copy reads on from there): all of it when headEnded (the read after
    // them met the end); headErr: the read that ended the head failed.
    std::string head;
    bool headEnded = false;
    Error headErr;

    ExaminedAhead() = default;
    ExaminedAhead(std::string artifactIn, bool copyIn, std::string pathIn, SourceStat stIn)
        : artifact(std::move(artifactIn)), copy(copyIn), path(std::move(pathIn)), st(std::move(stIn)) {}
    ~ExaminedAhead();
    ExaminedAhead(const ExaminedAhead&) = delete;
    ExaminedAhead& operator=(const ExaminedAhead&) = delete;
};

// Everything the collection asks of a path before it decides whether to
// copy it, in the order it asks: statSource's examination (without the
// aliases note), and for a copy that may be read the content and link
// judgement and the open. Asks nothing of the collection's own state, so
// that it may run on another thread.
// A file no larger than kReadAhead is read there too (its contents stay
// for the copy); none is opened or read that is larger than maxSize (the
// source's per-file cap, 0 for none).
constexpr int64_t kReadAhead = 16 * 1024;
void examineAhead(FileContext& ctx, ExaminedAhead& out, int64_t maxSize = 0);

// One path into a record (and a copy when `copy` is set); `out` stays empty
// when the path is not to be recorded. Never fails for a single path.
Error createFile(FileContext& ctx, const std::string& artifact, bool copy, const std::string& path,
                 std::optional<File>& out);

SourceStat statSource(FileContext& ctx, const std::string& artifact, bool copy, const std::string& path);
File storeContents(FileContext& ctx, File record, const std::string& path, const fs::FileInfo& info);
File copyContents(FileContext& ctx, File record, const std::string& path, int64_t size, int64_t modTime);

// Copies everything from `src` into `sink` while computing the digests;
// on error returns 0 bytes, no digests and the error.
struct HashResult {
    int64_t copied = 0;
    Json hashes = Json::object();  // "MD5", "SHA-1", "SHA-256" -> lower-case hex
    Error err;
};
// Copies src to sink and computes the digests of exactly the bytes
// written. ended, when given, is called once the last bytes are in the
// sink, before the digests of the last read are computed.
HashResult hashCopy(Writer& sink, Reader& src, const std::function<void()>& ended = {});

// A copy whose entry the store packs while the collection goes on to the
// next paths: what completing its record takes once the store answers.
struct PendingCopy {
    File record;        // as the copy left it
    std::string path;   // the canonical source path
    std::string entry;  // the entry's name
    int64_t size = 0;   // the size the stat reported
    HashResult copy;
    CapReaders capReaders;
    uint64_t ticket = 0;  // the store's (collector::DeferredFinisher)
    // What copyContents remembers of the copy once it is settled, and the
    // path key the memory keeps of it besides (a withheld part).
    std::vector<std::string> keys;
    std::string pathKey;
    SourceStamp stamp;
    size_t errorsBefore = 0;
    // Whether settling it changes the memory of copies under a key that
    // the collection of `other` (with those copy keys) looks up.
    bool touches(const std::string& other, const std::vector<std::string>& otherKeys) const;
};
// The record of a pending copy, completed with the store's answer for its
// entry, and the copy remembered as copyContents does.
File settleCopy(FileContext& ctx, PendingCopy& p);

// The archive entry name of a copy of the source path.
std::string storePath(const std::string& host, const std::string& path);
void setFileInfo(File& record, const fs::FileInfo& info);
File& finishCopy(File& record, const std::string& path, const std::string& entry, int64_t reported,
                 const HashResult& copy);

// The name of the store's type used in copy failures.
std::string storeTypeName(const FileContext& ctx);

}  // namespace wl::files
