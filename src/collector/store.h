// The interface through which everything collected is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/io.h"
#include "common/jsonout.h"

namespace wl::collector {

class Store {
public:
    virtual ~Store() = default;
    // Stores the record as one JSON entry under the artifact name and id.
    virtual Error InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) = 0;
    // As InsertStruct, and tells the bytes of the record's entry (its
    // compact JSON): a store that writes the JSON tells its length rather
    // than have it written a second time.
    virtual Error InsertStructSized(const std::string& artifact, const std::string& id, const OrderedJson& record,
                                    size_t& bytes) {
        bytes = 0;
        if (Error err = InsertStruct(artifact, id, record)) return err;
        bytes = jsonCompact(record).size();
        return {};
    }
    // Reads back an entry that this run stored earlier.
    virtual Error LoadFile(const std::string& name, std::unique_ptr<Reader>& out) = 0;
    // Opens a new entry for streamed contents. `stored` is the entry name
    // actually used. The writer belongs to the store: the caller writes the
    // contents and never closes it; it stays valid until the next operation
    // on the store, which ends the entry.
    virtual Error StoreFile(const std::string& name, std::string& stored, Writer*& w) = 0;
};

// Optional capability of a store: an entry with the source's modification
// time (Unix nanoseconds). Ask with `asModTimeStore`.
class ModTimeStore {
public:
    virtual ~ModTimeStore() = default;
    virtual Error StoreFileModified(const std::string& name, int64_t modTime, std::string& stored, Writer*& w) = 0;
};

inline ModTimeStore* asModTimeStore(Store* s) { return dynamic_cast<ModTimeStore*>(s); }

// Optional capabilities of a store that keeps the run's reports: glob
// patterns cut at a limit, and patterns with directories that could not be
// listed. The collector asks for them at run time.
class TruncationRecorder {
public:
    virtual ~TruncationRecorder() = default;
    virtual void RecordTruncation(const std::string& artifact, const std::string& pattern, int64_t kept,
                                  int64_t limit) = 0;
};

class UnreadableRecorder {
public:
    virtual ~UnreadableRecorder() = default;
    virtual void RecordUnreadable(const std::string& artifact, const std::string& pattern, int64_t count,
                                  const std::vector<std::string>& sample) = 0;
};

// Optional capability: the number of archive entries written so far.
class EntryCounter {
public:
    virtual ~EntryCounter() = default;
    virtual int64_t Entries() const = 0;
};

// Optional capability: ends the open streamed entry now, so that a failure
// to store its last bytes (a full disk) reaches the record of what was
// copied instead of the next operation. Ask with `asEntryFinisher`.
class EntryFinisher {
public:
    virtual ~EntryFinisher() = default;
    virtual Error FinishEntry() = 0;
    // The open entry's contents are complete: the store may pack them while
    // the caller does other work, and FinishEntry then gives the answer
    // that it would have given now. Calling it is optional.
    virtual void EndContents() {}
};

inline EntryFinisher* asEntryFinisher(Store* s) { return dynamic_cast<EntryFinisher*>(s); }

// Optional capability: the answer for a streamed entry taken later, after
// other entries and records were stored, so that the caller need not wait
// while the entry is packed. Entries and records stored meanwhile come
// after it in the archive. Ask with `asDeferredFinisher`.
class DeferredFinisher {
public:
    virtual ~DeferredFinisher() = default;
    // Ends the open entry's contents (the store packs them meanwhile) and
    // gives the ticket by which its answer is asked.
    virtual uint64_t EndDeferred() = 0;
    // The answer for the ticket's entry: what FinishEntry would have said
    // of it. `refused`: the store had failed before the entry's turn and
    // took nothing of it, as StoreFile refuses an entry after a failure;
    // the answer is that failure.
    virtual Error FinishDeferred(uint64_t ticket, bool& refused) = 0;
};

inline DeferredFinisher* asDeferredFinisher(Store* s) { return dynamic_cast<DeferredFinisher*>(s); }

}  // namespace wl::collector
