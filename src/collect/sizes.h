// The size tracker: the store the collector writes to. It passes everything
// on to the forensic store and counts bytes, files and records per artifact,
// keeps the largest entries and the glob truncations and unreadable
// directories that the collector reports. At the end of a run it gives the
// size summary and the reports under summary/.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/store.h"

namespace wl {

struct ArtifactSize {
    std::string Artifact;
    int64_t Bytes = 0;
    int64_t Files = 0;
    int64_t Records = 0;
    std::vector<std::string> TruncatedPatterns;
    OrderedJson toJSON() const;
};

struct EntrySize {
    std::string Path;
    std::string Artifact;
    int64_t Bytes = 0;
    OrderedJson toJSON() const;
};

struct Truncation {
    std::string Artifact;
    std::string Pattern;
    int64_t Kept = 0;
    int64_t Limit = 0;
    OrderedJson toJSON() const;
};

struct UnreadableGlob {
    std::string Artifact;
    std::string Pattern;
    int64_t Count = 0;
    std::vector<std::string> Sample;
    OrderedJson toJSON() const;
};

extern const char* const kSizeUnit;
extern const char* const kArchiveEntriesNote;

struct SizeSummary {
    std::string Unit;
    int64_t TotalBytes = 0;
    int64_t EntryCount = 0;
    int64_t FileCount = 0;
    int64_t RecordCount = 0;
    std::vector<ArtifactSize> TopArtifacts;
    std::vector<EntrySize> LargestEntries;
    std::vector<ArtifactSize> ArtifactTotals;
    int64_t ArtifactsListed = 0;
    int64_t ArchiveEntries = 0;
    std::string ArchiveEntriesNote;
    OrderedJson toJSON() const;
};

class SizeTracker : public collector::Store,
                    public collector::ModTimeStore,
                    public collector::EntryFinisher,
                    public collector::DeferredFinisher,
                    public collector::TruncationRecorder,
                    public collector::UnreadableRecorder {
public:
    explicit SizeTracker(Store* store);
    ~SizeTracker() override;

    Error InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) override;
    Error LoadFile(const std::string& name, std::unique_ptr<Reader>& out) override;
    Error StoreFile(const std::string& name, std::string& stored, Writer*& w) override;
    Error StoreFileModified(const std::string& name, int64_t modTime, std::string& stored, Writer*& w) override;
    // Passed on to the store when it can (else nothing to do).
    Error FinishEntry() override;
    void EndContents() override;
    // Passed on to a store that takes answers later; with any other the
    // answer is taken at once and kept for its ticket.
    uint64_t EndDeferred() override;
    Error FinishDeferred(uint64_t ticket, bool& refused) override;
    void RecordTruncation(const std::string& artifact, const std::string& pattern, int64_t kept,
                          int64_t limit) override;
    void RecordUnreadable(const std::string& artifact, const std::string& pattern, int64_t count,
                          const std::vector<std::string>& sample) override;

    void setCurrent(const std::string& artifact);
    SizeSummary summary();
    std::vector<Truncation> truncations();
    std::vector<UnreadableGlob> unreadableGlobs();

private:
    class CountingWriter;
    Error track(const std::string& artifact, Error err, std::string& stored, Writer*& w);
    void closeOpenLocked();
    ArtifactSize& totalsLocked(const std::string& artifact);

    Store* store_;
    std::mutex mu_;
    std::string current_;
    std::map<std::string, ArtifactSize> artifacts_;
    std::optional<EntrySize> open_;
    std::vector<EntrySize> largest_;
    std::vector<Truncation> truncated_;
    std::vector<UnreadableGlob> unreadable_;
    std::unique_ptr<CountingWriter> writer_;
    // Answers taken at once for a store that cannot wait, by ticket.
    uint64_t lastTicket_ = 0;
    std::map<uint64_t, Error> answers_;
};

// Report writers; they take the forensic store itself, not the tracker.
void writeSizeSummary(collector::Store& store, SizeTracker& tracker);
void writeTruncations(collector::Store& store, SizeTracker& tracker);
void writeUnreadable(collector::Store& store, SizeTracker& tracker);
// Stores a value as indented JSON; failures are logged (log and console)
// with the prefix.
void writeSummaryJSON(collector::Store& store, const std::string& entry, const OrderedJson& value,
                      const std::string& prefix);

// A report of another subsystem: its finished JSON bytes, and whether there
// is a report at all.
struct Report {
    std::string bytes;
    bool present = false;
};
void writeReport(collector::Store& store, const std::string& entry, const Report& report, const std::string& prefix);

}  // namespace wl
