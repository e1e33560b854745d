// Tested by tests/collect/sizes_test.cpp.
#include "collect/sizes.h"

#include <algorithm>

#include "collect/log.h"

namespace wl {

// Counts what a run stores and turns the counts into reports. SizeTracker stands between the
// collector and the real store: records are counted once the store has accepted them, and files
// get a CountingWriter that adds bytes as they are written. Files are charged to the artifact last
// named through setCurrent, so that call has to come before the artifact's files, while records
// carry their own artifact name. The totals are guarded by mu_, and methods ending in Locked
// expect the caller to hold it. At the end writeSizeSummary logs the totals and stores the JSON
// reports.
const char* const kSizeUnit = "bytes written to the store, uncompressed (before zip compression and encryption)";
const char* const kArchiveEntriesNote =
    "zip entries so far, this summary included; the collection log (logs/collect*.log) is added when the archive is "
    "closed and its last line has the final count";

namespace {

template <class T>
OrderedJson listOrNull(const std::vector<T>& v) {
    // An empty list becomes null, not []. The truncation and unreadable reports build their arrays
    // themselves and do give [] when empty.
    if (v.empty()) return nullptr;
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(e.toJSON());
    return a;
}

// More bytes first; equal bytes by name in byte order.
bool artifactOrder(const ArtifactSize& a, const ArtifactSize& b) {
    // With a and b at 500 bytes and c at 900, the order is c, a, b. The tie-break by name keeps
    // the order the same from run to run.
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Artifact < b.Artifact;
}
bool entryOrder(const EntrySize& a, const EntrySize& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Path < b.Path;
}

}  // namespace

OrderedJson ArtifactSize::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["artifact"] = Artifact;
    j["bytes"] = Bytes;
    j["files"] = Files;
    j["records"] = Records;
    // The key is present only for artifacts with at least one truncated pattern, so readers must
    // not expect it everywhere.
    if (!TruncatedPatterns.empty()) j["truncated_patterns"] = TruncatedPatterns;
    return j;
}

OrderedJson EntrySize::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["path"] = Path;
    j["artifact"] = Artifact;
    j["bytes"] = Bytes;
    return j;
}

OrderedJson Truncation::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["artifact"] = Artifact;
    j["pattern"] = Pattern;
    j["kept"] = Kept;
    j["limit"] = Limit;
    return j;
}

OrderedJson UnreadableGlob::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["artifact"] = Artifact;
    j["pattern"] = Pattern;
    j["count"] = Count;
    j["sample"] = Sample.empty() ? OrderedJson(nullptr) : OrderedJson(Sample);
    return j;
}

OrderedJson SizeSummary::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["unit"] = Unit;
    j["total_bytes"] = TotalBytes;
    j["entry_count"] = EntryCount;
    j["file_count"] = FileCount;
    j["record_count"] = RecordCount;
    j["top_artifacts"] = listOrNull(TopArtifacts);
    j["largest_entries"] = listOrNull(LargestEntries);
    j["artifacts"] = listOrNull(ArtifactTotals);
    j["artifact_count"] = ArtifactsListed;
    j["archive_entries"] = ArchiveEntries;
    j["archive_entries_note"] = ArchiveEntriesNote;
    return j;
}

// Passes each write on to the store's writer, then counts the bytes written
// for the artifact and the entry.
class SizeTracker::CountingWriter : public Writer {
public:
    CountingWriter(SizeTracker* t, Writer* inner, std::string artifact)
        : tracker_(t), inner_(inner), artifact_(std::move(artifact)) {}
    Error write(std::string_view data) override {
        // The inner write runs before the lock is taken, so a slow write does not block other
        // users of the tracker.
        Error err = inner_->write(data);
        // The store's writers write everything or fail; on failure nothing
        // is known to have reached the entry.
        int64_t n = err ? 0 : static_cast<int64_t>(data.size());
        std::lock_guard<std::mutex> lock(tracker_->mu_);
        tracker_->totalsLocked(artifact_).Bytes += n;
        // After summary() has closed the entry, open_ is empty: later bytes still count for the
        // artifact but no longer for an entry.
        if (tracker_->open_ && tracker_->writer_.get() == this) tracker_->open_->Bytes += n;
        return err;
    }

private:
    SizeTracker* tracker_;
    Writer* inner_;
    std::string artifact_;
};

SizeTracker::SizeTracker(Store* store) : store_(store) {}
SizeTracker::~SizeTracker() = default;

ArtifactSize& SizeTracker::totalsLocked(const std::string& artifact) {
    // Creates the totals on first use. References into a std::map stay valid when others are
    // inserted, so the result can be used as long as the lock is held.
    auto it = artifacts_.find(artifact);
    if (it == artifacts_.end()) {
        it = artifacts_.emplace(artifact, ArtifactSize{}).first;
        it->second.Artifact = artifact;
    }
    return it->second;
}

void SizeTracker::closeOpenLocked() {
    if (!open_) return;
    // An entry joins the ranking only when closed, with its final byte count. The list is cut back
    // to 20 each time, so it never holds more than 21; an entry that drops out could not have come
    // back, because later ones only push it further down.
    largest_.push_back(*open_);
    std::stable_sort(largest_.begin(), largest_.end(), entryOrder);
    if (largest_.size() > 20) largest_.resize(20);
    open_.reset();
}

Error SizeTracker::InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) {
    size_t n = 0;
    // A record the store refuses returns here and leaves the totals untouched. n is the size
    // reported by the store, and records do not compete for the largest entries.
    if (Error err = store_->InsertStructSized(artifact, id, record, n)) return err;
    std::lock_guard<std::mutex> lock(mu_);
    ArtifactSize& a = totalsLocked(artifact);
    a.Records += 1;
    a.Bytes += static_cast<int64_t>(n);
    return {};
}

Error SizeTracker::LoadFile(const std::string& name, std::unique_ptr<Reader>& out) {
    return store_->LoadFile(name, out);
}

Error SizeTracker::track(const std::string& artifact, Error err, std::string& stored, Writer*& w) {
    // When the store failed, nothing is counted, w is left alone and the previous entry stays
    // open.
    if (err) return err;
    std::lock_guard<std::mutex> lock(mu_);
    // Opening a new file is what closes the previous one in the books, so this has to come before
    // open_ is overwritten or that entry would be missing from the ranking.
    closeOpenLocked();
    totalsLocked(artifact).Files += 1;
    open_ = EntrySize{stored, artifact, 0};
    // This destroys the previous CountingWriter, so a writer from an earlier StoreFile must not be
    // used after the next one. The caller gets the new one through w, while the tracker keeps
    // ownership.
    writer_ = std::make_unique<CountingWriter>(this, w, artifact);
    w = writer_.get();
    return {};
}

Error SizeTracker::StoreFile(const std::string& name, std::string& stored, Writer*& w) {
    std::string artifact;
    {
        // The block ends the lock before the store is called; track locks mu_ again, and a
        // std::mutex must not be locked twice by the same thread.
        std::lock_guard<std::mutex> lock(mu_);
        artifact = current_;
    }
    Error err = store_->StoreFile(name, stored, w);
    return track(artifact, err, stored, w);
}

Error SizeTracker::StoreFileModified(const std::string& name, int64_t modTime, std::string& stored, Writer*& w) {
    collector::ModTimeStore* m = collector::asModTimeStore(store_);
    // A store without modification times gets a plain StoreFile, and modTime is not passed on.
    if (!m) return StoreFile(name, stored, w);
    std::string artifact;
    {
        std::lock_guard<std::mutex> lock(mu_);
        artifact = current_;
    }
    Error err = m->StoreFileModified(name, modTime, stored, w);
    return track(artifact, err, stored, w);
}

Error SizeTracker::FinishEntry() {
    collector::EntryFinisher* f = collector::asEntryFinisher(store_);
    return f ? f->FinishEntry() : Error();
}

void SizeTracker::EndContents() {
    if (collector::EntryFinisher* f = collector::asEntryFinisher(store_)) f->EndContents();
}

uint64_t SizeTracker::EndDeferred() {
    if (collector::DeferredFinisher* d = collector::asDeferredFinisher(store_)) return d->EndDeferred();
    // The contents are ended before the entry is finished, and the outcome waits under a ticket.
    // Tickets count from 1, as the counter is raised before use.
    EndContents();
    answers_[++lastTicket_] = FinishEntry();
    return lastTicket_;
}

Error SizeTracker::FinishDeferred(uint64_t ticket, bool& refused) {
    refused = false;
    if (collector::DeferredFinisher* d = collector::asDeferredFinisher(store_))
        return d->FinishDeferred(ticket, refused);
    // An answer is handed out once: asking again for the same ticket finds nothing and returns no
    // error, just like an unknown ticket. refused stays false on this path.
    auto it = answers_.find(ticket);
    if (it == answers_.end()) return {};
    Error err = it->second;
    answers_.erase(it);
    return err;
}

void SizeTracker::RecordTruncation(const std::string& artifact, const std::string& pattern, int64_t kept,
                                   int64_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept twice on purpose of the two reports: the pattern goes with the artifact's totals into
    // sizes.json, the full record into truncations.json.
    totalsLocked(artifact).TruncatedPatterns.push_back(pattern);
    truncated_.push_back(Truncation{artifact, pattern, kept, limit});
}

void SizeTracker::RecordUnreadable(const std::string& artifact, const std::string& pattern, int64_t count,
                                   const std::vector<std::string>& sample) {
    std::lock_guard<std::mutex> lock(mu_);
    unreadable_.push_back(UnreadableGlob{artifact, pattern, count, sample});
}

void SizeTracker::setCurrent(const std::string& artifact) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = artifact;
}

SizeSummary SizeTracker::summary() {
    std::lock_guard<std::mutex> lock(mu_);
    // Without this the last file stored would be missing from the largest entries, since no later
    // file closes it.
    closeOpenLocked();
    SizeSummary s;
    s.Unit = kSizeUnit;
    for (const auto& [name, a] : artifacts_) {
        if (a.Bytes == 0 && a.Files == 0 && a.Records == 0 && a.TruncatedPatterns.empty()) continue;
        s.ArtifactTotals.push_back(a);
        // The totals cover every artifact listed, not just the 20 that go into TopArtifacts.
        s.TotalBytes += a.Bytes;
        s.FileCount += a.Files;
        s.RecordCount += a.Records;
    }
    std::stable_sort(s.ArtifactTotals.begin(), s.ArtifactTotals.end(), artifactOrder);
    // The minimum keeps the end within the list: 7 artifacts give 7 top artifacts, 35 give 20.
    s.TopArtifacts.assign(s.ArtifactTotals.begin(),
                          s.ArtifactTotals.begin() + static_cast<long>(std::min<size_t>(20, s.ArtifactTotals.size())));
    s.ArtifactsListed = static_cast<int64_t>(s.ArtifactTotals.size());
    // Each record counts as an entry like a file does: 3 files and 40 records make 43 entries.
    s.EntryCount = s.FileCount + s.RecordCount;
    s.LargestEntries = largest_;
    return s;
}

std::vector<Truncation> SizeTracker::truncations() {
    // Returns a copy, so the caller can loop over it without holding the lock.
    std::lock_guard<std::mutex> lock(mu_);
    return truncated_;
}

std::vector<UnreadableGlob> SizeTracker::unreadableGlobs() {
    std::lock_guard<std::mutex> lock(mu_);
    return unreadable_;
}

void writeSummaryJSON(collector::Store& store, const std::string& entry, const OrderedJson& value,
                      const std::string& prefix) {
    std::string bytes = jsonIndent(value);
    std::string stored;
    Writer* w = nullptr;
    // A failure to open or write the entry is logged and goes no further; the caller is not told.
    if (Error err = store.StoreFile(entry, stored, w)) {
        logPrint(prefix + err.message());
        return;
    }
    if (Error err = w->write(bytes)) logPrint(prefix + err.message());
}

void writeReport(collector::Store& store, const std::string& entry, const Report& report, const std::string& prefix) {
    // present decides, not the length: a report that is present with empty bytes still creates its
    // entry.
    if (!report.present) return;
    std::string stored;
    Writer* w = nullptr;
    if (Error err = store.StoreFile(entry, stored, w)) {
        logPrint(prefix + err.message());
        return;
    }
    if (Error err = w->write(report.bytes)) logPrint(prefix + err.message());
}

void writeTruncations(collector::Store& store, SizeTracker& tracker) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : tracker.truncations()) {
        logPrint(sprintf("Truncated: %s pattern %s kept the %d shallowest of more than %d matches", t.Artifact,
                         t.Pattern, t.Kept, t.Limit));
        list.push_back(t.toJSON());
    }
    // Written even when nothing was truncated, so an empty list in the archive means there was
    // nothing to report.
    writeSummaryJSON(store, "summary/truncations.json", list, "truncation summary: ");
}

void writeUnreadable(collector::Store& store, SizeTracker& tracker) {
    OrderedJson list = OrderedJson::array();
    for (const auto& u : tracker.unreadableGlobs()) {
        logPrint(sprintf("Unreadable: %s pattern %s could not list %d director(ies); their contents are missing",
                         u.Artifact, u.Pattern, u.Count));
        list.push_back(u.toJSON());
    }
    writeSummaryJSON(store, "summary/unreadable_dirs.json", list, "unreadable summary: ");
}

void writeSizeSummary(collector::Store& store, SizeTracker& tracker) {
    // Both reports go straight to the store, so the tracker's totals do not include them. They are
    // stored before sizes.json, so the archive's entry count taken below comes after them.
    writeTruncations(store, tracker);
    writeUnreadable(store, tracker);
    SizeSummary s = tracker.summary();
    logPrint(sprintf("Collected %d bytes (uncompressed) in %d entries (%d files, %d records) from %d artifacts",
                     s.TotalBytes, s.EntryCount, s.FileCount, s.RecordCount, s.ArtifactsListed));
    // The summary holds up to 20 top artifacts; only the first 10 are logged, numbered from 1.
    for (size_t i = 0; i < s.TopArtifacts.size() && i < 10; ++i) {
        const auto& a = s.TopArtifacts[i];
        logf("Largest artifact %2d: %s %d bytes (%d files, %d records)", i + 1, a.Artifact, a.Bytes, a.Files,
             a.Records);
    }
    std::string stored;
    Writer* w = nullptr;
    // The entry is opened before the count is taken and its contents are written last, because the
    // JSON has to hold a count that includes this very entry.
    if (Error err = store.StoreFile("summary/sizes.json", stored, w)) {
        logf("size summary: %v", err);
        return;
    }
    // The cast gives null for a store that cannot count its entries; archive_entries then stays 0
    // and its note empty.
    if (auto* counter = dynamic_cast<collector::EntryCounter*>(&store)) {
        s.ArchiveEntries = counter->Entries();
        s.ArchiveEntriesNote = kArchiveEntriesNote;
        logf("Archive entries so far: %d (summary/sizes.json included; the collection log is added on close)",
             s.ArchiveEntries);
    }
    if (Error err = w->write(jsonIndent(s.toJSON()))) logf("size summary: %v", err);
}

}  // namespace wl
