// The glob engine: expands one slash-separated path pattern against a
// read-only file system (common/fs.h) and returns the matching paths with a
// report of the directories it could not read.
//
// Pattern components: `*`, `?`, sets `[a-z]` / `[^...]`, alternatives
// `{x,y}`, backslash escapes, and `**` (optionally followed by a number N)
// as a whole component, which descends zero to N levels (3 by default).
// Literal components are joined onto the path without listing anything.
//
// The engine is meant for hostile trees. It returns at most MaxMatches
// paths and keeps at most MaxQueue directories waiting; it enters a link
// only through a Resolver and never into a tree it has already walked; a
// directory that cannot be listed is counted in the Report and the walk
// goes on; and it asks Stop before every step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "common/jsonout.h"

namespace wl::doublestar {

// "syntax error in pattern": a malformed component met while matching.
extern const Error ErrBadPattern;
// "doublestar: too many matches, list truncated": MaxMatches or MaxQueue hit.
extern const Error ErrTooManyMatches;
// "doublestar: walk stopped (the collection was interrupted)".
extern const Error ErrStopped;

// The most paths one call returns (read when a call starts).
extern int MaxMatches;
// The most directories waiting to be listed at one time (read at every push).
extern int MaxQueue;
// Asked before every step; when it answers true the walk ends with
// ErrStopped. Empty: never stop.
extern std::function<bool()> Stop;

// How links are recognised and resolved. A file system that implements this
// interface itself is its own resolver; otherwise DirResolver is used.
class Resolver {
public:
    virtual ~Resolver() = default;
    // Whether the entry at `path` is a link to be treated as such (symbolic
    // link, junction or other reparse point).
    virtual bool IsLink(const std::string& path, const fs::DirEntry& entry) = 0;
    // The final target of `path` with every link resolved, as a slash path
    // comparable with other real paths.
    virtual Error RealPath(const std::string& path, std::string& real) = 0;
};

// The resolver used when the file system offers none (read when a call
// starts). Empty: links are returned as matches but never entered.
extern std::shared_ptr<Resolver> DirResolver;

// What a call failed to read.
struct Report {
    int64_t UnreadableDirs = 0;                 // directories that failed to be listed
    std::vector<std::string> UnreadableSample;  // the first kMaxSample: "<base>: <error>"
    bool QueueLimit = false;                    // the walk was cut at MaxQueue pending directories
};

constexpr size_t kMaxSample = 20;

// The report as JSON: "unreadable_dirs", "unreadable_sample" (left out when
// empty), "queue_limit" (left out when false).
OrderedJson reportJson(const Report& report);

// Expands `pattern` over `fsys`. `paths` receives the matches in the order
// found (breadth-first); they never start with "/" or "./". The error is
// none after a complete walk, ErrTooManyMatches when a limit cut the walk,
// ErrStopped when Stop answered true, ErrBadPattern for a malformed
// component, or the error of listing the first directory. The paths found
// until then are returned in every case.
Error GlobReport(fs::FS& fsys, std::string_view pattern, std::vector<std::string>& paths, Report& report);

// The outcome of one pattern's walk.
struct GlobResult {
    std::vector<std::string> paths;
    Report report;
    Error err;
};

// Expands several patterns over `fsys` in one walk: each exactly as
// GlobReport would (paths, order, limits, report, error). A folder that
// patterns reach at the same step is examined and listed once for all of
// them and each of its entries matched against each of them; Stop is asked
// once per folder. Over a WalkMemo (walkmemo.h) a folder that patterns of
// different shapes reach at different steps is listed once as well.
std::vector<GlobResult> GlobMany(fs::FS& fsys, const std::vector<std::string>& patterns);

// The log line for a link that is not followed, written through the
// program's logger: "doublestar: not following the link <path>: <reason>",
// both quoted.
void logNotFollowing(const std::string& path, const std::string& reason);

}  // namespace wl::doublestar
