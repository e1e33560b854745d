// An in-memory store for tests of code that writes through the Store
// interface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "collector/store.h"

namespace wl::testing {

// Keeps whatever is written through the Store interface in a map from entry name to text, where a
// test can look at it, and logs the name of every write in order. Entries() counts that log and
// not the map, so a name stored twice counts as two. Either failure flag makes its call return
// before the log or the map is touched.
class MemStore : public collector::Store, public collector::EntryCounter {
public:
    Error InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) override {
        if (failInsert) return newError("insert failed");
        std::string name = "artifacts/" + artifact + "/" + id + ".json";
        order.push_back(name);
        entries[name].text = jsonCompact(record);
        return {};
    }
    Error LoadFile(const std::string& name, std::unique_ptr<Reader>& out) override {
        auto it = entries.find(name);
        if (it == entries.end()) return newError("no entry " + name);
        out = std::make_unique<StringReader>(it->second.text);
        return {};
    }
    Error StoreFile(const std::string& name, std::string& stored, Writer*& w) override {
        if (failStore) return newError("store failed");
        stored = name;
        order.push_back(name);
        // Map nodes do not move, so this writer stays valid while other entries are added.
        w = &entries[name];
        return {};
    }
    int64_t Entries() const override { return static_cast<int64_t>(order.size()); }

    class StringReader : public Reader {
    public:
        explicit StringReader(std::string s) : s_(std::move(s)) {}
        Error read(void* buf, size_t n, size_t& got) override {
            got = std::min(n, s_.size() - pos_);
            // A request for zero bytes succeeds even at the end of the text.
            if (got == 0 && n > 0) return ErrEOF;
            std::copy_n(s_.data() + pos_, got, static_cast<char*>(buf));
            pos_ += got;
            return {};
        }

    private:
        std::string s_;
        size_t pos_ = 0;
    };

    std::map<std::string, StringWriter> entries;
    std::vector<std::string> order;
    bool failInsert = false;
    bool failStore = false;
};

}  // namespace wl::testing
