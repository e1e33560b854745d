// The walk memo of one source's patterns. Tested by
// tests/doublestar/walkmemo_test.cpp.
#include "doublestar/walkmemo.h"

#include <utility>

namespace wl::doublestar {

namespace {

const Error errNotAFile = newError("a directory listing kept for the walk cannot be read");

size_t infoBytes(const fs::FileInfo& i) { return sizeof(fs::FileInfo) + i.name.size(); }

// An entry's attached info is added only when it is present, so a listing without infos is charged
// for its entries and names alone.
size_t entryBytes(const fs::DirEntry& e) {
    return sizeof(fs::DirEntry) + e.name.size() + (e.info ? infoBytes(*e.info) : 0);
}

}  // namespace

// A listing answered from the memo.
class WalkMemo::ListingFile : public fs::File {
public:
    ListingFile(Error err, std::vector<fs::DirEntry> entries) : err_(std::move(err)), entries_(std::move(entries)) {}
    Error read(void*, size_t, size_t& got) override {
        got = 0;
        return errNotAFile;
    }
    Error stat(fs::FileInfo& out) override {
        out = fs::FileInfo{};
        out.mode = fs::ModeDir;
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        // Hands out this file's own copy of the entries, so the memo's answer stays intact for the
        // next open; the entries can be taken only once per opened file.
        out = std::move(entries_);
        return err_;
    }
    Error close() override { return {}; }

private:
    Error err_;
    std::vector<fs::DirEntry> entries_;
};

// A file of the layer below whose listing, once read, is kept.
class WalkMemo::RecordingFile : public fs::File {
public:
    RecordingFile(WalkMemo& memo, std::string name, std::unique_ptr<fs::File> f)
        : memo_(memo), name_(std::move(name)), f_(std::move(f)) {}
    Error read(void* buf, size_t n, size_t& got) override { return f_->read(buf, n, got); }
    Error stat(fs::FileInfo& out) override { return f_->stat(out); }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        Error err = f_->readDir(out);
        // Kept whether or not the read failed: a later open replays the same error together with
        // the entries that came with it.
        memo_.keepListing(name_, err, out);
        return err;
    }
    Error close() override { return f_->close(); }

private:
    // A reference, so the memo must outlive each file it hands out.
    WalkMemo& memo_;
    std::string name_;
    std::unique_ptr<fs::File> f_;
};

WalkMemo::WalkMemo(fs::FS& inner, size_t budgetBytes) : inner_(inner), budget_(budgetBytes) {}

WalkMemo::~WalkMemo() = default;

// A hit becomes the most recently used answer. Splicing moves the list node without invalidating
// the stored `age` iterator. The returned pointer holds only until a later keep evicts that
// answer.
WalkMemo::Answer* WalkMemo::find(bool listing, const std::string& name) {
    Answers& m = answersOf(listing);
    auto it = m.find(name);
    if (it == m.end()) return nullptr;
    ages_.splice(ages_.end(), ages_, it->second.age);
    return &it->second;
}

void WalkMemo::keep(bool listing, const std::string& name, Answer a) {
    a.bytes += sizeof(Answer) + 2 * name.size() + 96;  // the name twice, and the nodes
    Answers& m = answersOf(listing);
    // An answer larger than the whole budget would push out everything and still not fit; for a
    // name already held, the first answer stays.
    if (a.bytes > budget_ || m.count(name)) return;
    // Evicts from the oldest end across both kinds. With a budget of 1000, 900 held and 300 to
    // add, it drops answers until at most 700 remain.
    while (held_ + a.bytes > budget_ && !ages_.empty()) {
        const auto& [oldListing, oldName] = ages_.front();
        Answers& om = answersOf(oldListing);
        auto old = om.find(oldName);
        held_ -= old->second.bytes;
        om.erase(old);
        // Popped last, because `oldName` refers into this node.
        ages_.pop_front();
    }
    held_ += a.bytes;
    if (held_ > peak_) peak_ = held_;
    a.age = ages_.insert(ages_.end(), {listing, name});
    m.emplace(name, std::move(a));
}

void WalkMemo::keepListing(const std::string& name, Error err, const std::vector<fs::DirEntry>& entries) {
    Answer a;
    a.listing = true;
    a.err = std::move(err);
    for (const fs::DirEntry& e : entries) a.bytes += entryBytes(e);
    // Tested before the entries are copied, so an oversized folder costs no second copy; keep
    // tests again with its overhead added.
    if (a.bytes > budget_) return;
    a.entries = entries;
    keep(true, name, std::move(a));
}

Error WalkMemo::open(const std::string& name, std::unique_ptr<fs::File>& out) {
    // A remembered failure to open also comes back as an opened file here; its error then appears
    // from readDir.
    if (Answer* a = find(true, name)) {
        out = std::make_unique<ListingFile>(a->err, a->entries);
        return {};
    }
    std::unique_ptr<fs::File> f;
    if (Error err = inner_.open(name, f)) {
        // A folder that cannot be opened fails the same way for every walk
        // that reaches it.
        keepListing(name, err, {});
        return err;
    }
    // Nothing is remembered yet: the listing is kept only once the caller reads it.
    out = std::make_unique<RecordingFile>(*this, name, std::move(f));
    return {};
}

Error WalkMemo::stat(const std::string& name, fs::FileInfo& out) {
    if (Answer* a = find(false, name)) {
        out = a->info;
        return a->err;
    }
    // Failed examinations are kept too, so a missing path is asked of the layer below once while
    // its answer is held.
    Error err = inner_.stat(name, out);
    Answer a;
    a.err = err;
    a.info = out;
    a.bytes = infoBytes(out);
    keep(false, name, std::move(a));
    return err;
}

void WalkMemo::globTogether(const std::vector<std::string>& patterns) {
    std::vector<GlobResult> got = GlobMany(*this, patterns);
    // A pattern given twice keeps its first result.
    for (size_t i = 0; i < patterns.size(); ++i) results_.emplace(patterns[i], std::move(got[i]));
    // The walks are over: what they asked is not needed any more.
    listings_.clear();
    examined_.clear();
    // Must be emptied along with both maps, since eviction looks up each aged name without
    // checking that it is found.
    ages_.clear();
    held_ = 0;
}

bool WalkMemo::takeResult(std::string_view pattern, std::vector<std::string>& paths, Report& report, Error& err) {
    auto it = results_.find(pattern);
    if (it == results_.end()) return false;
    paths = std::move(it->second.paths);
    report = std::move(it->second.report);
    err = std::move(it->second.err);
    results_.erase(it);
    return true;
}

}  // namespace wl::doublestar
