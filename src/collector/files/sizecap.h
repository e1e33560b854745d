// Size caps of a FILE source: max_size caps each file, max_total the sum of
// the source's copies, max_total_fill lets smaller files use the room a large
// one left. The cap decides before each copy whether a file is admitted,
// limits the bytes read while copying (a file that grew past its allowance is
// cut and marked), copies a source with a total cap newest file first, and
// writes one record per source that withheld or cut anything.
//
// Also here: the records of incomplete globs (too many matches, directories
// that could not be listed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/definition.h"
#include "collector/records.h"
#include "collector/store.h"
#include "common/errors.h"
#include "common/io.h"
#include "common/jsonout.h"

namespace wl::files {

// The collection's records and store (collector/records.h, collector/store.h).
using collector::File;
using collector::Store;

struct FileContext;

// The cap state of the copying FILE source being collected.
struct SizeCap {
    int64_t maxSize = 0;     // per-file cap; 0: none
    int64_t maxTotal = 0;    // cap of the source's sum; 0: none
    int64_t used = 0;        // bytes read so far through this source's cap readers
    bool full = false;       // a file did not fit in the rest of maxTotal (without fill)
    bool fill = false;       // max_total_fill: later files that fit are still copied
    int64_t fileLimit = -1;  // the read limit of the file admitted last; -1: none
    int64_t copied = 0;      // files of the source that got an archive entry
    int64_t overSize = 0, overSizeBytes = 0;
    int64_t overTotal = 0, overTotalBytes = 0;
    int64_t truncated = 0;  // files cut during the copy

    // Bytes still allowed for one file: the smaller of maxSize and what is
    // left of maxTotal (never below 0); -1 when neither cap is set.
    int64_t left() const;
};

// None when neither max_size nor max_total is above 0.
std::optional<SizeCap> newSizeCap(const artifacts::Attributes& attrs);

// The verdict on a reported size; both texts are empty when admitted.
struct CapVerdict {
    std::string refusal;  // why the contents are withheld
    std::string cap;      // "max_size" or "max_total"
    bool admitted() const { return cap.empty(); }
};
// With no cap (nullptr) every file is admitted.
CapVerdict admit(SizeCap* cap, int64_t size);

// The size's text form, followed by the exact count when that form is not
// already in bytes: "2 MB (2097152 bytes)", "1000 bytes".
std::string capWords(int64_t size);
// "none" for 0, else capWords.
std::string capText(int64_t size);

// A reader that lets through at most `limit` bytes of its source and charges
// them to the cap. At the limit it reads one more byte to tell whether the
// source holds more; that byte is not passed on, and `over` is set.
class CapReader : public Reader {
public:
    CapReader(Reader& src, SizeCap& cap, int64_t limit) : src_(src), cap_(cap), left_(limit), limit_(limit) {}
    Error read(void* buf, size_t n, size_t& got) override;
    bool over() const { return over_; }
    int64_t limit() const { return limit_; }

private:
    Reader& src_;
    SizeCap& cap_;
    int64_t left_;
    int64_t limit_;
    bool over_ = false;
};
using CapReaders = std::vector<std::unique_ptr<CapReader>>;

// The source wrapped in a cap reader (appended to `readers`) when a cap is
// active, else the source itself.
Reader& cappedReader(SizeCap* cap, Reader& src, CapReaders& readers);

// Marks a copy that its (last) cap reader cut.
File& markCut(SizeCap* cap, File& record, const CapReaders& readers);

// Records a file refused by the caps; the first 20 refusals of a source are
// logged, later ones only counted.
File& withholdBySize(FileContext& ctx, File& record, const std::string& path, const std::string& refusal,
                     const std::string& capName);

// Ends the source's cap: logs its counts and, when anything was withheld or
// cut, stores a size-cap record under the artifact.
void endSizeCap(FileContext& ctx, const std::string& artifact);

// Collects the expanded paths of a source with a total cap: examines them
// all, then copies the files newest first (ties by path, then position), so
// that what the total cap withholds are the oldest files. `out` gets one
// slot per expanded path examined, empty where the path gave no record.
Error collectNewestFirst(FileContext& ctx, const std::string& artifact, const artifacts::Source& expanded,
                         const std::string& kind, std::vector<std::optional<File>>& out);

// The records of incomplete globs, stored under the artifact; a store that
// keeps the run's reports is also told. queueLimit: the walk stopped because
// `limit` directories were waiting to be listed (the record says so in
// "queue_limit" and its note), not at `limit` matches.
void storeGlobTruncation(collector::Store* store, const std::string& artifact, const std::string& pattern, int64_t kept,
                         int64_t limit, bool queueLimit = false);
void storeGlobUnreadable(collector::Store* store, const std::string& artifact, const std::string& pattern,
                         int64_t count, const std::vector<std::string>& sample);

}  // namespace wl::files
