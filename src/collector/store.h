// The interface through which everything collected is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/io.h"
#include "common/jsonout.h"

namespace wl {

class Store {
public:
    virtual ~Store() = default;
    // Stores the record as one JSON entry under the artifact name and id.
    virtual Error InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) = 0;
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

}  // namespace wl
