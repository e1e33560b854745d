// Tested by tests/artifacts/expand_test.cpp, tests/doublestar/fuzz/fuzz_glob.cpp and tests/doublestar/match_test.cpp.
#include "doublestar/doublestar.h"

#include <deque>
#include <set>
#include <unordered_map>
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

// How a component is matched against a name. Components of the common
// shapes (a plain name, `*`, `*` followed by plain ASCII text) are compared
// directly; everything else goes through matchComponent.
enum class MatchKind : uint8_t { General, Exact, Any, Suffix };

// One component of a pattern, analysed once per walk.
struct Component {
    std::string text;
    bool literal = false;
    std::string plain;  // the name a literal component stands for
    bool doubleStar = false;
    MatchKind kind = MatchKind::General;  // Suffix: the text after the leading `*`

    Error match(std::string_view name, bool& matched) const {
        switch (kind) {
            case MatchKind::Exact: matched = name == text; return {};
            case MatchKind::Any: matched = true; return {};
            case MatchKind::Suffix: {
                size_t n = text.size() - 1;
                matched = name.size() >= n && name.compare(name.size() - n, n, text, 1, n) == 0;
                return {};
            }
            case MatchKind::General: break;
        }
        return matchComponent(text, name, matched);
    }
};

// The match kind of a component. Only ASCII text without any of * ? [ { and
// backslash is compared directly: an ASCII byte of a name is always a
// character of its own, so a byte comparison gives what matchComponent
// gives.
void classify(Component& c) {
    auto plainASCII = [](std::string_view s) {
        for (char ch : s) {
            auto u = static_cast<unsigned char>(ch);
            if (u >= 0x80 || ch == '*' || ch == '?' || ch == '[' || ch == '{' || ch == '\\') return false;
        }
        return true;
    };
    std::string_view t = c.text;
    if (plainASCII(t)) {
        c.kind = MatchKind::Exact;
    } else if (t == "*") {
        c.kind = MatchKind::Any;
    } else if (t.size() > 1 && t[0] == '*' && plainASCII(t.substr(1))) {
        c.kind = MatchKind::Suffix;
    }
}

// One pattern's place in a waiting folder: the index of the first component
// still to match and the levels left. `depth`: levels the `**` being walked
// may still descend; -1: nothing more may be listed; below -1: no `**`
// entered yet.
struct State {
    uint32_t pattern;
    uint32_t first;
    int depth;
};

// One folder waiting to be listed, with the place of every pattern that
// reached it. Each state is one entry of its pattern's own queue: taken in
// order, the tasks give each pattern its states in the order its own walk
// would queue them.
struct GlobTask {
    std::string basedir;  // slash path reached so far
    std::vector<State> states;
};

// One pattern's walk: its components, limits, what it found and the trees
// it walked.
struct PatternWalk {
    PatternWalk(std::vector<std::string>& paths, Report& report, Error& err)
        : matches(paths), report(report), err(err) {}

    std::vector<Component> comps;
    size_t limit = 0;
    std::vector<std::string>& matches;
    Report& report;
    Error& err;
    bool overflow = false;
    bool first = true;  // its next state lists its first directory
    bool ended = false;
    size_t pending = 0;  // its states waiting: the length of its own queue
    // Real paths of the trees already walked by `**` or entered through a
    // followed link, sorted so that both directions of `within` are quick.
    std::set<std::string, std::less<>> covered;
    std::unordered_set<std::string> followed;  // link paths that were entered
    // Where its last state of the current step went (see Walk::push).
    uint64_t kidStep = 0;
    size_t lastKid = 0;

    bool last(size_t i) const { return i + 1 == comps.size(); }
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

// What one step learns about one folder, shared by every pattern that lists
// it in that step: its examination, listing and real path, and for each
// entry its path, whether it is a link and its examination. Each is asked
// for when a pattern first needs it.
struct Listing {
    struct Known {
        std::string path;
        bool joined = false;
        int8_t link = -1;  // -1: not asked yet
        int8_t stat = -1;  // -1: not asked; 0: examined; 1: failed
        bool isDir = false;
    };

    std::string path;
    bool statted = false;
    Error statErr;
    fs::FileInfo info;
    bool listed = false;
    Error listErr;
    std::vector<fs::DirEntry> entries;
    std::vector<Known> known;
    bool realAsked = false;
    Error realErr;
    std::string real;
};

// The walk of one or more patterns: one queue of folders, each folder
// listed once for all the patterns that reach it in one step, each entry
// matched against every such pattern. Every pattern gets exactly what its
// own walk would give (see GlobMany).
class Walk {
public:
    Walk(fs::FS& fsys, std::shared_ptr<Resolver> res) : fsys_(fsys), res_(std::move(res)) {}

    void add(std::string_view pattern, std::vector<std::string>& paths, Report& report, Error& err) {
        auto p = std::make_unique<PatternWalk>(paths, report, err);
        p->limit = MaxMatches < 0 ? 0 : static_cast<size_t>(MaxMatches);
        for (std::string& text : splitPathOnSeparator(pattern, '/')) {
            Component c;
            c.literal = literalComponent(text, c.plain);
            c.doubleStar = isDoubleStar(text);
            c.text = std::move(text);
            classify(c);
            p->comps.push_back(std::move(c));
        }
        pats_.push_back(std::move(p));
    }

    void run();

private:
    fs::FS& fsys_;
    std::shared_ptr<Resolver> res_;
    std::vector<std::unique_ptr<PatternWalk>> pats_;
    size_t running_ = 0;
    std::deque<GlobTask> queue_;
    // The current step: its number, where its new tasks begin in the queue,
    // the newest of them by folder, and the folders it listed.
    uint64_t step_ = 0;
    size_t kidBase_ = 0;
    std::unordered_map<std::string_view, size_t> kidIndex_;
    std::deque<Listing> listings_;

    void runStep(const GlobTask& task);
    void end(PatternWalk& p, Error err) {
        p.ended = true;
        p.err = std::move(err);
        --running_;
    }
    void addMatch(PatternWalk& p, const std::string& path) {
        if (p.matches.size() >= p.limit) {
            p.overflow = true;
            return;
        }
        p.matches.push_back(path);
    }
    void push(PatternWalk& p, uint32_t pi, const std::string& path, size_t first, int depth);
    void unreadable(PatternWalk& p, const std::string& basedir, const Error& err) {
        ++p.report.UnreadableDirs;
        if (p.report.UnreadableSample.size() < kMaxSample) {
            p.report.UnreadableSample.push_back(basedir + ": " + err.message());
        }
    }

    Listing& listingOf(const std::string& path);
    const Error& statOf(Listing& l);
    const Error& entriesOf(Listing& l);
    const Error& realOf(Listing& l);
    const std::string& entryPath(Listing& l, size_t i);
    bool entryIsLink(Listing& l, size_t i);

    Error doGlob(PatternWalk& p, uint32_t pi, const std::string& basedir, size_t first, int depth);
    bool passable(PatternWalk& p, const std::string& path);
    bool resolves(const std::string& path);
    bool follow(PatternWalk& p, Listing& l);
    const std::string* overlapping(const PatternWalk& p, const std::string& real) const;
    void doubleStar(PatternWalk& p, uint32_t pi, Listing& l, size_t k, int depth);
    Error matchEntries(PatternWalk& p, uint32_t pi, Listing& l, size_t k, int depth);
};

void Walk::run() {
    running_ = pats_.size();
    if (pats_.empty()) return;
    GlobTask start{".", {}};
    for (size_t i = 0; i < pats_.size(); ++i) {
        start.states.push_back(State{static_cast<uint32_t>(i), 0, -2});
        pats_[i]->pending = 1;
    }
    queue_.push_back(std::move(start));
    while (running_ > 0 && !queue_.empty()) {
        // A folder left only by walks that ended is no step of any walk.
        bool live = false;
        for (const State& s : queue_.front().states) live = live || !pats_[s.pattern]->ended;
        if (!live) {
            queue_.pop_front();
            continue;
        }
        if (Stop && Stop()) {
            for (auto& p : pats_) {
                if (!p->ended) end(*p, ErrStopped);
            }
            break;
        }
        GlobTask task = std::move(queue_.front());
        queue_.pop_front();
        runStep(task);
    }
    queue_.clear();
}

// Lists the task's folder for each of its states in turn, as each
// pattern's own walk would at this point, sharing what they ask.
void Walk::runStep(const GlobTask& task) {
    ++step_;
    kidBase_ = queue_.size();
    for (const State& s : task.states) {
        PatternWalk& p = *pats_[s.pattern];
        if (p.ended) continue;
        --p.pending;
        Error err = doGlob(p, s.pattern, task.basedir, s.first, s.depth);
        if (err && (p.first || err.is(ErrBadPattern))) {
            end(p, std::move(err));
            continue;
        }
        if (err) unreadable(p, task.basedir, err);
        p.first = false;
        if (p.overflow) {
            end(p, ErrTooManyMatches);
        } else if (p.pending == 0) {
            end(p, Error());
        }
    }
    listings_.clear();
    // A map that grew for one large folder is not kept for the many small
    // ones that follow.
    if (kidIndex_.bucket_count() > 64) {
        kidIndex_ = {};
    } else {
        kidIndex_.clear();
    }
}

// Queues one state of pattern `pi`. The state joins a task of this step
// for the same folder when that keeps the pattern's own order: the task is
// not before the one that took the pattern's previous state of this step.
void Walk::push(PatternWalk& p, uint32_t pi, const std::string& path, size_t first, int depth) {
    if (p.overflow) return;
    if (p.pending >= static_cast<size_t>(MaxQueue < 0 ? 0 : MaxQueue)) {
        p.overflow = true;
        p.report.QueueLimit = true;
        return;
    }
    ++p.pending;
    const size_t made = queue_.size() - kidBase_;
    const bool had = p.kidStep == step_;
    const size_t from = had ? p.lastKid : 0;
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t at = kNone;
    // Patterns of one shape queue the same folders in the same order: the
    // task after the pattern's previous one is usually the place.
    size_t guess = had ? p.lastKid + 1 : 0;
    if (guess < made && queue_[kidBase_ + guess].basedir == path) {
        at = guess;
    } else if (had && queue_[kidBase_ + p.lastKid].basedir == path) {
        at = p.lastKid;
    } else if (auto it = kidIndex_.find(path); it != kidIndex_.end() && it->second >= from) {
        at = it->second;
    }
    if (at == kNone) {
        at = made;
        queue_.push_back(GlobTask{path, {}});
        // The deque keeps its elements in place as it grows at the back.
        kidIndex_[queue_.back().basedir] = at;
    }
    queue_[kidBase_ + at].states.push_back(State{pi, static_cast<uint32_t>(first), depth});
    p.kidStep = step_;
    p.lastKid = at;
}

Listing& Walk::listingOf(const std::string& path) {
    for (Listing& l : listings_) {
        if (l.path == path) return l;
    }
    listings_.emplace_back();
    listings_.back().path = path;
    return listings_.back();
}

const Error& Walk::statOf(Listing& l) {
    if (!l.statted) {
        l.statted = true;
        l.statErr = fsys_.stat(l.path, l.info);
    }
    return l.statErr;
}

const Error& Walk::entriesOf(Listing& l) {
    if (!l.listed) {
        l.listed = true;
        l.listErr = fs::readDir(fsys_, l.path, l.entries);
        if (l.listErr) l.entries.clear();
        l.known.resize(l.entries.size());
    }
    return l.listErr;
}

const Error& Walk::realOf(Listing& l) {
    if (!l.realAsked) {
        l.realAsked = true;
        l.realErr = res_->RealPath(l.path, l.real);
    }
    return l.realErr;
}

const std::string& Walk::entryPath(Listing& l, size_t i) {
    Listing::Known& k = l.known[i];
    if (!k.joined) {
        k.joined = true;
        k.path = joinName(l.path, l.entries[i].name);
    }
    return k.path;
}

bool Walk::entryIsLink(Listing& l, size_t i) {
    Listing::Known& k = l.known[i];
    if (k.link < 0) {
        const fs::DirEntry& e = l.entries[i];
        bool link = res_ ? res_->IsLink(entryPath(l, i), e) : (e.type & (fs::ModeSymlink | fs::ModeIrregular)) != 0;
        k.link = link ? 1 : 0;
    }
    return k.link == 1;
}

Error Walk::doGlob(PatternWalk& p, uint32_t pi, const std::string& basedir, size_t first, int depth) {
    const std::vector<Component>& comps = p.comps;
    size_t rest = comps.size() - first;
    if (p.overflow || depth == -1 || (depth == 0 && rest <= 1)) return {};

    // The leading literal components cost one examination each, no listing.
    const std::string* at = &basedir;
    std::string joined;
    size_t k = first;
    for (; k < comps.size() && comps[k].literal; ++k) {
        if (!passable(p, *at)) return {};
        joined = paths::join(*at, comps[k].plain);
        at = &joined;
    }

    Listing& l = listingOf(*at);
    if (statOf(l)) return {};  // a glob describes what exists
    if (k == comps.size()) {
        addMatch(p, l.path);
        return {};
    }

    const Component& c = comps[k];
    if (!l.info.isDir() && !p.followed.count(l.path)) {
        if (!l.info.isLink()) return {};
        if (c.doubleStar) {
            if (!follow(p, l)) return {};
        } else {
            if (!resolves(l.path) || entriesOf(l)) return {};
        }
    } else if (const Error& err = entriesOf(l)) {
        return err;
    }

    if (c.doubleStar) {
        if (depth < 0) {
            if (res_ && !realOf(l)) p.covered.insert(l.real);
            depth = getDepth(c.text);
        }
        doubleStar(p, pi, l, k, depth);
        if (p.last(k)) return {};
        // The component after `**` against the same listing: `**` matching
        // zero levels.
        ++k;
    }
    return matchEntries(p, pi, l, k, depth);
}

// Whether the walk may go on through `path` to a literal component below it.
bool Walk::passable(PatternWalk& p, const std::string& path) {
    if (path == "." || p.followed.count(path)) return true;
    fs::FileInfo info;
    if (fsys_.stat(path, info)) return false;
    if (info.isDir()) return true;
    if (info.isLink()) return resolves(path);
    return false;
}

// A link met on the way (not under `**`): passed through when the resolver
// can resolve it. Not tested against, nor added to, the covered trees.
bool Walk::resolves(const std::string& path) {
    if (!res_) return false;
    std::string real;
    if (Error err = res_->RealPath(path, real)) {
        logNotFollowing(path, err.message());
        return false;
    }
    return true;
}

// A link under `**`: entered only when it resolves to a tree that does not
// overlap one the pattern already walked, and can be listed. `l` is what
// this step learnt of the link.
bool Walk::follow(PatternWalk& p, Listing& l) {
    if (!res_) return false;
    if (const Error& err = realOf(l)) {
        logNotFollowing(l.path, err.message());
        return false;
    }
    if (const std::string* c = overlapping(p, l.real)) {
        logNotFollowing(l.path, "resolves to " + l.real + ", which overlaps " + *c + " (already walked or a loop)");
        return false;
    }
    if (entriesOf(l)) return false;
    p.covered.insert(l.real);
    p.followed.insert(l.path);
    return true;
}

// A tree the pattern covered that overlaps `real` (one lies within the
// other), or null.
const std::string* Walk::overlapping(const PatternWalk& p, const std::string& real) const {
    const auto& covered = p.covered;
    if (covered.empty()) return nullptr;
    auto find = [&](std::string_view key) -> const std::string* {
        auto it = covered.find(key);
        return it == covered.end() ? nullptr : &*it;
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
    if (real == "/") return &*covered.begin();
    std::string key = real;
    if (!key.empty() && key.back() == '/') key.pop_back();
    key += '/';
    auto it = covered.lower_bound(key);
    if (it != covered.end() && it->compare(0, key.size(), key) == 0) return &*it;
    return nullptr;
}

// The `**` component comps[k] over one listing: plain entries first, in
// listing order, then the links.
void Walk::doubleStar(PatternWalk& p, uint32_t pi, Listing& l, size_t k, int depth) {
    bool isLast = p.last(k);
    std::vector<size_t> links;
    for (size_t i = 0; i < l.entries.size(); ++i) {
        if (entryIsLink(l, i)) {
            links.push_back(i);
            continue;
        }
        if (p.overflow) continue;  // nothing more can be added or queued
        // Below a `**` that is not the last component, an entry the listing
        // shows as a regular file can neither match nor be descended into:
        // examining it would only cost a call per file.
        if (!isLast && (l.entries[i].type & fs::ModeType) == 0) continue;
        Listing::Known& kn = l.known[i];
        const std::string& path = entryPath(l, i);
        if (kn.stat < 0) {
            fs::FileInfo info;
            kn.stat = fsys_.stat(path, info) ? 1 : 0;
            kn.isDir = info.isDir();
        }
        if (kn.stat != 0) continue;
        if (isLast) addMatch(p, path);
        if (kn.isDir) push(p, pi, path, k, depth - 1);
    }
    for (size_t i : links) {
        const std::string& path = entryPath(l, i);
        if (isLast) addMatch(p, path);
        if (depth == 0 || (depth == 1 && isLast) || p.overflow) continue;
        if (follow(p, listingOf(path))) push(p, pi, path, k, depth - 1);
    }
}

Error Walk::matchEntries(PatternWalk& p, uint32_t pi, Listing& l, size_t k, int depth) {
    const Component& c = p.comps[k];
    bool isLast = p.last(k);
    for (size_t i = 0; i < l.entries.size(); ++i) {
        const fs::DirEntry& e = l.entries[i];
        bool matched = false;
        if (Error err = c.match(e.name, matched)) return err;
        if (!matched) continue;
        if (isLast) {
            addMatch(p, entryPath(l, i));
        } else if ((e.type & fs::ModeType) != 0) {
            // Components remain: only what the listing shows as a directory
            // or a link can lead further; a regular file would only take a
            // place in the queue.
            push(p, pi, entryPath(l, i), k + 1, depth - 1);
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
    Error err;
    if (auto memo = dynamic_cast<WalkMemo*>(&fsys)) {
        if (memo->takeResult(pattern, paths, report, err)) return err;
    }
    Walk w(fsys, resolverOf(fsys));
    w.add(pattern, paths, report, err);
    w.run();
    return err;
}

std::vector<GlobResult> GlobMany(fs::FS& fsys, const std::vector<std::string>& patterns) {
    std::vector<GlobResult> results(patterns.size());
    Walk w(fsys, resolverOf(fsys));
    for (size_t i = 0; i < patterns.size(); ++i) {
        w.add(patterns[i], results[i].paths, results[i].report, results[i].err);
    }
    w.run();
    return results;
}

}  // namespace wl::doublestar
