// One source's patterns over one walk of each folder. The glob engine's
// patterns of one source often share their base folders (fifteen
// `Downloads/**64/*.ext` patterns, say). globTogether walks them at once
// (GlobMany) through this file system, which answers the walk's
// examinations and listings from what it asked of the file system below a
// moment before: the walk lists a folder once for the patterns that reach
// it at the same step, and the memo covers patterns of different shapes
// that reach it a few steps apart. GlobReport over the memo then hands out
// the result kept for its pattern: results, order, per-pattern limits and
// truncation records are exactly those of separate walks over a tree that
// does not change.
//
// What it keeps is bounded (budgetBytes): the least recently used answers
// go first, and the walk only needs the recent ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "doublestar/doublestar.h"

namespace wl::doublestar {

class WalkMemo : public fs::FS {
public:
    explicit WalkMemo(fs::FS& inner, size_t budgetBytes = kDefaultBudget);
    ~WalkMemo() override;

    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override;
    Error stat(const std::string& name, fs::FileInfo& out) override;

    // Walks the patterns at once and keeps each one's result for
    // GlobReport (takeResult).
    void globTogether(const std::vector<std::string>& patterns);
    // The kept result of `pattern`, handed out once: false when there is
    // none, and the pattern is walked as usual.
    bool takeResult(std::string_view pattern, std::vector<std::string>& paths, Report& report, Error& err);

    // The file system below (its resolver, when it is one, is the walk's).
    fs::FS& inner() const { return inner_; }
    // What the memo holds now, and the most it has held, in approximate
    // bytes.
    size_t held() const { return held_; }
    size_t peak() const { return peak_; }

    static constexpr size_t kDefaultBudget = 8u << 20;

private:
    struct Answer {
        bool listing = false;  // a listing (else an examination)
        Error err;             // of the open, the listing or the examination
        std::vector<fs::DirEntry> entries;
        fs::FileInfo info;
        size_t bytes = 0;
        std::list<std::pair<bool, std::string>>::iterator age;
    };
    class ListingFile;
    class RecordingFile;

    using Answers = std::unordered_map<std::string, Answer>;
    Answers& answersOf(bool listing) { return listing ? listings_ : examined_; }
    Answer* find(bool listing, const std::string& name);
    void keep(bool listing, const std::string& name, Answer a);
    void keepListing(const std::string& name, Error err, const std::vector<fs::DirEntry>& entries);

    fs::FS& inner_;
    size_t budget_;
    size_t held_ = 0;
    size_t peak_ = 0;
    // Listings and examinations by path; `ages_` lists both kinds, most
    // recently used last.
    Answers listings_, examined_;
    std::list<std::pair<bool, std::string>> ages_;
    std::map<std::string, GlobResult, std::less<>> results_;
};

}  // namespace wl::doublestar
