// Copy de-duplication: a run stores the contents of a file once. Every clean
// copy is remembered under keys that identify the file (its path in lower
// case, and its real path when known, in the letter case the system
// reports); a later source meeting the same unchanged file points its record
// to the earlier entry. Two names that differ only in letter case share a
// path key but are the same file only when their real paths are equal. A source with skip_copied also
// leaves alone files that changed since an earlier copy and files that an
// earlier source recorded without their (complete) contents.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/records.h"
#include "collector/store.h"
#include "common/jsonout.h"

namespace wl::files {

// The collection's records and store (collector/records.h, collector/store.h).
using collector::File;
using collector::Store;

struct FileContext;

// The state of a source file when it is met.
struct SourceStamp {
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNs = 0;
    bool operator==(const SourceStamp&) const = default;
};

// A copied file's record digests, kept for a later record of the same
// file: the MD5, SHA-1 and SHA-256 that a copy computes as their 68 bytes
// (the JSON text of the three would take about 180, for every file a run
// copies), any other set of digests as compact JSON text.
class KeptDigests {
public:
    KeptDigests() = default;
    explicit KeptDigests(const Json& hashes);
    Json toJSON() const;

private:
    std::array<uint8_t, 16 + 20 + 32> bytes_{};
    bool three_ = false;
    std::unique_ptr<const std::string> other_;  // only for another set
};

// One clean copy made earlier in the run.
struct CopiedFile {
    std::shared_ptr<const std::string> artifact;  // shared by the copies of one artifact
    std::string srcpath;
    std::string exportPath;
    double size = 0;
    KeptDigests hashes;
    SourceStamp stamp;
    int64_t at = 0;  // Unix nanoseconds, right after the copy
    // The copy keys it is remembered under, one after another: the memory's
    // keys are views of this text (a run remembers every file it copies).
    std::string keyText;
    uint32_t realAt = 0, realLen = 0;  // where the real-path key is in it
    // The real-path key of srcpath, "" when unknown.
    std::string_view realKey() const { return std::string_view(keyText).substr(realAt, realLen); }
};

// One file recorded earlier without its (complete) contents.
struct WithheldFile {
    std::string artifact;
    std::string srcpath;
    std::string realKey;  // the real-path key of srcpath, "" when unknown
    Json attrs = Json::object();
};

// The run's memory of copies and withheld files, by copy key. Entries are
// never removed; a later entry under a key replaces the earlier one.
struct CopyMemory {
    // A copy's path key and real-path key share one entry; each key views
    // the entry's own keyText, so an entry that replaces another under a
    // key comes in with its own view of it.
    // (Looked up by whole keys only, which share long folder prefixes: hashed
    // rather than ordered.)
    std::unordered_map<std::string_view, std::shared_ptr<const CopiedFile>> copied;
    std::unordered_map<std::string, WithheldFile> withheld;
    // The name of the artifact whose copies were remembered last, shared
    // by its copies.
    std::shared_ptr<const std::string> lastArtifact;
};

// The clock of remembered copies (Unix nanoseconds); replaceable in tests.
extern std::function<int64_t()> copyClock;

// The copy-key function over a resolver from path to real path (none: path
// keys only).
using CopyKeyFunc = std::function<std::vector<std::string>(const std::string& path)>;
CopyKeyFunc foldedCopyKeys(std::function<std::string(const std::string&)> resolver);

std::string pathCopyKey(const std::string& path);
std::vector<std::string> copyKeysOf(FileContext& ctx, const std::string& path);
SourceStamp newSourceStamp(int64_t size, int64_t modTime);

// The earlier copy of the file at path: found under one of its keys, and
// through a path key (letter case folded) only when it is the same file
// (the same path exactly, or the same real path).
const CopiedFile* copiedBefore(FileContext& ctx, const std::string& path, const std::vector<std::string>& keys);
// Whether the file is settled (no copy to be made).
bool earlierCopy(FileContext& ctx, File& record, const std::string& path, const std::vector<std::string>& keys,
                 const SourceStamp& stamp);
File& reuseCopy(File& record, const CopiedFile& earlier);
void rememberCopy(FileContext& ctx, const std::vector<std::string>& keys, const File& record, const std::string& path,
                  size_t errorsBefore, const SourceStamp& stamp);
File& rememberWithheld(FileContext& ctx, File& record, const std::string& path, const std::vector<std::string>& keys);
const WithheldFile* withheldBefore(FileContext& ctx, const std::string& path, const std::vector<std::string>& keys);
bool skipCopiedFile(FileContext& ctx, File& record, const std::string& path, const std::vector<std::string>& keys,
                    const CopiedFile* earlier);
File& notCopiedAgain(File& record, const CopiedFile& earlier);
File& withheldAgain(File& record, const WithheldFile& earlier);

}  // namespace wl::files
