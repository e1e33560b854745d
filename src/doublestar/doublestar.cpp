#include "doublestar/doublestar.h"

#include <deque>
#include <set>
#include <unordered_set>

#include "common/paths.h"
#include "doublestar/match.h"
#include "doublestar/walkmemo.h"

namespace wl::doublestar {

const Error ErrBadPattern = newError("syntax error in pattern");
const Error ErrTooManyMatches = newError("doublestar: too many matches, list truncated");
const Error ErrStopped = newError("doublestar: walk stopped (the collection was interrupted)");

int MaxMatches = 100000;
int MaxQueue = 100000;
std::function<bool()> Stop;
std::shared_ptr<Resolver> DirResolver;

OrderedJson reportJson(const Report& report) {
    OrderedJson j = OrderedJson::object();
    j["unreadable_dirs"] = report.UnreadableDirs;
    if (!report.UnreadableSample.empty()) j["unreadable_sample"] = report.UnreadableSample;
    if (report.QueueLimit) j["queue_limit"] = true;
    return j;
}

namespace {

// One component of the pattern, analysed once per call.
struct Component {
    std::string text;
    bool literal = false;
    std::string plain;  // the name a literal component stands for
    bool doubleStar = false;
};

// One directory waiting to be listed.
struct GlobTask {
    std::string basedir;  // slash path reached so far
    size_t first;         // index of the first component still to match
    // Levels the `**` being walked may still descend; -1: nothing more may
    // be listed; below -1: no `**` entered yet.
    int depth;
};

// `p` lies within `other`: equal, `other` is "/", or p begins with other
// (less one trailing "/") followed by "/".
bool within(std::string_view p, std::string_view other) {
    if (p == other || other == "/") return true;
    if (!other.empty() && other.back() == '/') other.remove_suffix(1);
    return p.size() > other.size() && p.compare(0, other.size(), other) == 0 && p[other.size()] == '/';
}

// A directory joined with an entry name. The common case (a plain name)
// needs no cleaning; odd names from a hostile listing ("..", names with a
// slash) go through the full join.
std::string joinName(const std::string& dir, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return paths::join(dir, name);
    }
    if (dir == ".") return name;
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    out += '/';
    out += name;
    return out;
}

class Glob {
public:
    Glob(fs::FS& fsys, std::shared_ptr<Resolver> res, std::vector<std::string>& matches, Report& report)
        : fsys_(fsys), res_(std::move(res)), matches_(matches), report_(report) {
        limit_ = MaxMatches < 0 ? 0 : static_cast<size_t>(MaxMatches);
    }

    void setPattern(std::string_view pattern) {
        for (std::string& text : splitPathOnSeparator(pattern, '/')) {
            Component c;
            c.literal = literalComponent(text, c.plain);
            c.doubleStar = isDoubleStar(text);
            c.text = std::move(text);
            comps_.push_back(std::move(c));
        }
    }

    Error run() {
        start();
        Error err;
        while (!step(err)) {
        }
        return err;
    }

    void start() { push(".", 0, -2); }

    // One step of the walk: lists one waiting directory. True when the walk
    // has ended, with its outcome in `result`.
    bool step(Error& result) {
        if (queue_.empty() || overflow_) {
            result = overflow_ ? ErrTooManyMatches : Error();
            return true;
        }
        if (Stop && Stop()) {
            result = ErrStopped;
            return true;
        }
        GlobTask task = std::move(queue_.front());
        queue_.pop_front();
        Error err = doGlob(task);
        if (err) {
            if (first_ || err.is(ErrBadPattern)) {
                result = err;
                return true;
            }
            unreadable(task.basedir, err);
        }
        first_ = false;
        return false;
    }

private:
    fs::FS& fsys_;
    std::shared_ptr<Resolver> res_;
    std::vector<Component> comps_;
    bool overflow_ = false;
    bool first_ = true;  // the next step lists the first directory
    size_t limit_;
    std::vector<std::string>& matches_;
    std::deque<GlobTask> queue_;
    // Real paths of the trees already walked by `**` or entered through a
    // followed link, sorted so that both directions of `within` are quick.
    std::set<std::string, std::less<>> covered_;
    std::unordered_set<std::string> followed_;  // link paths that were entered
    Report& report_;

    bool last(size_t i) const { return i + 1 == comps_.size(); }

    void add(std::string path) {
        if (matches_.size() >= limit_) {
            overflow_ = true;
            return;
        }
        matches_.push_back(std::move(path));
    }

    void push(std::string basedir, size_t first, int depth) {
        if (overflow_) return;
        if (queue_.size() >= static_cast<size_t>(MaxQueue < 0 ? 0 : MaxQueue)) {
            overflow_ = true;
            report_.QueueLimit = true;
            return;
        }
        queue_.push_back(GlobTask{std::move(basedir), first, depth});
    }

    void unreadable(const std::string& basedir, const Error& err) {
        ++report_.UnreadableDirs;
        if (report_.UnreadableSample.size() < kMaxSample) {
            report_.UnreadableSample.push_back(basedir + ": " + err.message());
        }
    }

    Error doGlob(const GlobTask& task);
    bool passable(const std::string& path);
    bool resolves(const std::string& path);
    bool follow(const std::string& path, std::vector<fs::DirEntry>* listing);
    void cover(const std::string& path);
    const std::string* overlapping(const std::string& real) const;
    bool linkEntry(const std::string& path, const fs::DirEntry& entry) const;
    void doubleStar(const std::string& dir, const std::vector<fs::DirEntry>& listing, size_t p, int depth);
    Error matchEntries(const std::string& dir, const std::vector<fs::DirEntry>& listing, size_t k, int depth);
};

Error Glob::doGlob(const GlobTask& task) {
    size_t rest = comps_.size() - task.first;
    if (overflow_ || task.depth == -1 || (task.depth == 0 && rest <= 1)) return {};

    // The leading literal components cost one examination each, no listing.
    std::string path = task.basedir;
    size_t k = task.first;
    for (; k < comps_.size() && comps_[k].literal; ++k) {
        if (!passable(path)) return {};
        path = paths::join(path, comps_[k].plain);
    }

    fs::FileInfo info;
    if (fsys_.stat(path, info)) return {};  // a glob describes what exists
    if (k == comps_.size()) {
        add(std::move(path));
        return {};
    }

    std::vector<fs::DirEntry> listing;
    bool listed = false;
    const Component& p = comps_[k];
    if (!info.isDir() && !followed_.count(path)) {
        if (!info.isLink()) return {};
        if (p.doubleStar) {
            if (!follow(path, &listing)) return {};
        } else {
            if (!resolves(path) || fs::readDir(fsys_, path, listing)) return {};
        }
        listed = true;
    }
    if (!listed) {
        if (Error err = fs::readDir(fsys_, path, listing)) return err;
    }

    int depth = task.depth;
    if (p.doubleStar) {
        if (depth < 0) {
            cover(path);
            depth = getDepth(p.text);
        }
        doubleStar(path, listing, k, depth);
        if (last(k)) return {};
        // The component after `**` against the same listing: `**` matching
        // zero levels.
        ++k;
    }
    return matchEntries(path, listing, k, depth);
}

// Whether the walk may go on through `path` to a literal component below it.
bool Glob::passable(const std::string& path) {
    if (path == "." || followed_.count(path)) return true;
    fs::FileInfo info;
    if (fsys_.stat(path, info)) return false;
    if (info.isDir()) return true;
    if (info.isLink()) return resolves(path);
    return false;
}

// A link met on the way (not under `**`): passed through when the resolver
// can resolve it. Not tested against, nor added to, the covered trees.
bool Glob::resolves(const std::string& path) {
    if (!res_) return false;
    std::string real;
    if (Error err = res_->RealPath(path, real)) {
        logNotFollowing(path, err.message());
        return false;
    }
    return true;
}

// A link under `**`: entered only when it resolves to a tree that does not
// overlap one already walked, and can be listed. On success `listing` (when
// given) holds its entries.
bool Glob::follow(const std::string& path, std::vector<fs::DirEntry>* listing) {
    if (!res_) return false;
    std::string real;
    if (Error err = res_->RealPath(path, real)) {
        logNotFollowing(path, err.message());
        return false;
    }
    if (const std::string* c = overlapping(real)) {
        logNotFollowing(path, "resolves to " + real + ", which overlaps " + *c + " (already walked or a loop)");
        return false;
    }
    std::vector<fs::DirEntry> scratch;
    if (fs::readDir(fsys_, path, listing ? *listing : scratch)) {
        if (listing) listing->clear();
        return false;
    }
    covered_.insert(real);
    followed_.insert(path);
    return true;
}

void Glob::cover(const std::string& path) {
    if (!res_) return;
    std::string real;
    if (!res_->RealPath(path, real)) covered_.insert(std::move(real));
}

// A covered path that overlaps `real` (one lies within the other), or null.
const std::string* Glob::overlapping(const std::string& real) const {
    if (covered_.empty()) return nullptr;
    auto find = [&](std::string_view key) -> const std::string* {
        auto it = covered_.find(key);
        return it == covered_.end() ? nullptr : &*it;
    };
    // real within a covered path: the path itself, "/", or any prefix of
    // real that ends before a "/" (with or without that "/").
    if (auto c = find(real)) return c;
    if (auto c = find("/")) return c;
    for (size_t i = real.find('/'); i != std::string::npos; i = real.find('/', i + 1)) {
        std::string_view prefix(real.data(), i);
        if (auto c = find(prefix)) {
            if (within(real, *c)) return c;
        }
        std::string_view withSlash(real.data(), i + 1);
        if (auto c = find(withSlash)) {
            if (within(real, *c)) return c;
        }
    }
    // A covered path within real: everything when real is "/", otherwise
    // the paths that begin with real (less a trailing "/") and "/", which
    // sort together.
    if (real == "/") return &*covered_.begin();
    std::string key = real;
    if (!key.empty() && key.back() == '/') key.pop_back();
    key += '/';
    auto it = covered_.lower_bound(key);
    if (it != covered_.end() && it->compare(0, key.size(), key) == 0) return &*it;
    return nullptr;
}

bool Glob::linkEntry(const std::string& path, const fs::DirEntry& entry) const {
    if (res_) return res_->IsLink(path, entry);
    return (entry.type & (fs::ModeSymlink | fs::ModeIrregular)) != 0;
}

// The `**` component comps_[p] over one listing: plain entries first, in
// listing order, then the links.
void Glob::doubleStar(const std::string& dir, const std::vector<fs::DirEntry>& listing, size_t p, int depth) {
    bool isLast = last(p);
    std::vector<std::string> links;
    for (const fs::DirEntry& e : listing) {
        std::string path = joinName(dir, e.name);
        if (linkEntry(path, e)) {
            links.push_back(std::move(path));
            continue;
        }
        if (overflow_) continue;  // nothing more can be added or queued
        // Below a `**` that is not the last component, an entry the listing
        // shows as a regular file can neither match nor be descended into:
        // examining it would only cost a call per file.
        if (!isLast && (e.type & fs::ModeType) == 0) continue;
        fs::FileInfo info;
        if (fsys_.stat(path, info)) continue;
        bool isDir = info.isDir();
        if (isLast) {
            if (isDir) {
                add(path);
            } else {
                add(std::move(path));
                continue;
            }
        }
        if (isDir) push(std::move(path), p, depth - 1);
    }
    for (std::string& path : links) {
        if (isLast) add(path);
        if (depth == 0 || (depth == 1 && isLast) || overflow_) continue;
        if (follow(path, nullptr)) push(std::move(path), p, depth - 1);
    }
}

Error Glob::matchEntries(const std::string& dir, const std::vector<fs::DirEntry>& listing, size_t k, int depth) {
    const std::string& component = comps_[k].text;
    bool isLast = last(k);
    for (const fs::DirEntry& e : listing) {
        bool matched = false;
        if (Error err = matchComponent(component, e.name, matched)) return err;
        if (!matched) continue;
        if (isLast) {
            add(joinName(dir, e.name));
        } else if ((e.type & fs::ModeType) != 0) {
            // Components remain: only what the listing shows as a directory
            // or a link can lead further; a regular file would only take a
            // place in the queue.
            push(joinName(dir, e.name), k + 1, depth - 1);
        }
    }
    return {};
}

// The file system's own resolver, that of the file system below a walk
// memo, or DirResolver.
std::shared_ptr<Resolver> resolverOf(fs::FS& fsys) {
    if (auto memo = dynamic_cast<WalkMemo*>(&fsys)) return resolverOf(memo->inner());
    if (auto own = dynamic_cast<Resolver*>(&fsys)) {
        return std::shared_ptr<Resolver>(std::shared_ptr<Resolver>(), own);  // not owned
    }
    return DirResolver;
}

}  // namespace

Error GlobReport(fs::FS& fsys, std::string_view pattern, std::vector<std::string>& paths, Report& report) {
    paths.clear();
    report = Report{};
    if (auto memo = dynamic_cast<WalkMemo*>(&fsys)) {
        Error err;
        if (memo->takeResult(pattern, paths, report, err)) return err;
    }
    Glob g(fsys, resolverOf(fsys), paths, report);
    g.setPattern(pattern);
    return g.run();
}

std::vector<GlobResult> GlobMany(fs::FS& fsys, const std::vector<std::string>& patterns) {
    std::vector<GlobResult> results(patterns.size());
    std::shared_ptr<Resolver> res = resolverOf(fsys);
    std::vector<std::unique_ptr<Glob>> globs;
    globs.reserve(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        globs.push_back(std::make_unique<Glob>(fsys, res, results[i].paths, results[i].report));
        globs.back()->setPattern(patterns[i]);
        globs.back()->start();
    }
    // Round by round, one step of each walk that has not ended: walks over
    // the same folders ask for each folder at about the same time.
    std::vector<size_t> running(patterns.size());
    for (size_t i = 0; i < running.size(); ++i) running[i] = i;
    while (!running.empty()) {
        std::vector<size_t> still;
        still.reserve(running.size());
        for (size_t i : running) {
            if (globs[i]->step(results[i].err)) {
                globs[i].reset();
            } else {
                still.push_back(i);
            }
        }
        running.swap(still);
    }
    return results;
}

}  // namespace wl::doublestar
