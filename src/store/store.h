// The forensic store: everything a run collects goes into the archive
// through it.
//
// Over the zip writer it adds JSON records filed under their artifact,
// streamed entries under names made unique, reading an entry back, a count
// of entries per top-level folder, and the collection log. The archive can
// hold only one open entry at a time, so log output is buffered in memory
// (at most 32 MiB) and stored as log entries at entry boundaries: numbered
// parts of at least 16 MiB while the run goes on, the rest at Close.
//
// Entry operations belong to the collecting thread; log output (write) may
// come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/io.h"
#include "collector/store.h"
#include "common/jsonout.h"
#include "store/logtext.h"
#include "store/wlzip/writer.h"

namespace wl {
class OSFile;
}

namespace wl::store {

extern const Error errStoreClosed;  // "store closed"

class ZipStore : public collector::Store,
                 public collector::ModTimeStore,
                 public collector::EntryCounter,
                 public collector::EntryFinisher,
                 public collector::DeferredFinisher,
                 public Writer {
public:
    static constexpr size_t logMaxBuffer = 33554432;   // 32 MiB
    static constexpr size_t logRotateSize = 16777216;  // 16 MiB

    // A store over an archive file (tests pass their own files and options).
    explicit ZipStore(wlzip::ArchiveFile& file, wlzip::WriterOptions opt = {});
    ~ZipStore() override;

    // Stores the record as compact JSON in "artifacts/<artifact>/<id>.json".
    Error InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) override;
    Error InsertStructSized(const std::string& artifact, const std::string& id, const OrderedJson& record,
                            size_t& bytes) override;
    // The plain contents of the first entry of that name, in memory.
    Error LoadFile(const std::string& name, std::unique_ptr<Reader>& out) override;
    // StoreFileModified with the current time.
    Error StoreFile(const std::string& name, std::string& stored, Writer*& w) override;
    // Opens an entry under a unique name made from `name` ("a.txt", then
    // "a_0.txt", "a_1.txt", ...); `stored` is the name used. The sink
    // belongs to the store and ends with the next entry or Close. modTime
    // is in Unix nanoseconds; 0 means now. Refused after a failure of the
    // archive's disk; the entries still waiting to be written are not
    // awaited: the entry is refused at its turn if one of them met a
    // failure (FinishDeferred tells; FinishEntry answers with the failure).
    Error StoreFileModified(const std::string& name, int64_t modTime, std::string& stored, Writer*& w) override;

    // Ends the open streamed entry; an error means that it is not in the
    // archive.
    Error FinishEntry() override;
    // A small entry goes ahead (deflated and encrypted on another thread);
    // FinishEntry gives its answer once it is written.
    void EndContents() override;
    // The open entry's answer later: see collector::DeferredFinisher.
    uint64_t EndDeferred() override;
    Error FinishDeferred(uint64_t ticket, bool& refused) override;

    // After the archive's disk failed: the failure (none before). The
    // archive then takes records and the final log in the space set aside
    // for its end, and refuses streamed entries with this error. The
    // records still waiting to be written are written first (collecting
    // thread), so that a failure among them shows.
    const Error& Failure() const {
        w_.WriteAhead();
        return w_.Failure();
    }

    // Log output, from any thread. Refused with "store closed" once the
    // final log entry was taken.
    Error write(std::string_view data) override;

    // Entries in the archive so far.
    int64_t Entries() const override { return w_.Count(); }
    // "folder=count" for every top-level folder, sorted, space-separated.
    std::string EntryCounts() const;
    // Stores the final log entry and closes the archive; the caller closes
    // the file afterwards. Entry operations and a second Close are refused
    // with "store closed" afterwards. After a failure of the disk the final
    // log keeps only what fits the space left (its end) and Close reports
    // the failure.
    Error Close();

private:
    Error create(const std::string& name, int64_t modTime, Writer*& w, bool refuseAfterFailure = false);
    Error writeEntry(const std::string& name, std::string_view data, bool end = true);
    Error writeEntry(const std::string& name, const LogText& data, bool end = true);
    bool takeLog(bool final, LogText& out);
    Error rotateLog();
    Error flushLog();

    std::unique_ptr<wlzip::ArchiveFile> ownedFile_;
    mutable wlzip::Writer w_;  // Failure writes the records waiting
    std::map<std::string, int64_t> counts_;
    bool entriesClosed_ = false;

    std::mutex mu_;  // guards the log fields below
    LogText log_;
    int64_t logParts_ = 0;
    int64_t logDropped_ = 0;
    bool closed_ = false;

    friend std::unique_ptr<ZipStore> NewSimpleStore(OSFile& f);
    ZipStore(std::unique_ptr<wlzip::ArchiveFile> file, wlzip::WriterOptions opt);
};

// The store over a newly created, open archive file. The file stays the
// caller's: it outlives the store and is closed by the caller after Close.
std::unique_ptr<ZipStore> NewSimpleStore(OSFile& f);

}  // namespace wl::store
