// Expanding a source for this machine: %%parameters%% are resolved through
// the knowledge base, paths become source paths on the listed drives, and
// patterns are globbed over the collector's file system (or registry view).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "artifacts/definition.h"
#include "artifacts/wrackline.h"
#include "common/errors.h"
#include "common/fs.h"
#include "common/regex.h"
#include "doublestar/doublestar.h"

namespace wl::artifacts {

// The first parameter reference in a text: %%name%%, %name% or a mix;
// group 1 is the name.
extern const Regex parameterRegex;

// Patterns whose last element is "<file pattern>:<stream>" glob the files
// and then look up the stream of each.
inline constexpr bool streamGlobs = true;

// The source with its paths, keys or key-value pairs expanded; other source
// types are returned unchanged. Errors of single paths are logged and the
// path contributes nothing.
Source ExpandSource(const Source& source, Wrackline& w);
// The same, and the paths dropped as aliases of earlier ones.
Source ExpandSourceAliases(const Source& source, Wrackline& w, std::vector<PathAlias>& aliases);

// One path: parameters resolved, made source paths on the prefixes' drives,
// duplicate patterns dropped, globbed over fsys.
Error expandPath(fs::FS& fsys, const std::string& path, const std::vector<std::string>& prefixes, Wrackline& w,
                 std::vector<std::string>& out);
// The glob patterns of one path: parameters resolved, made source paths on
// the prefixes' drives, duplicate patterns dropped.
Error pathPatterns(const std::string& path, const std::vector<std::string>& prefixes, Wrackline& w,
                   std::vector<std::string>& out);
// What globPath hands to the glob engine for a pattern: braces escaped, and
// the file pattern of a stream pattern.
std::string globbedPattern(const std::string& pattern);
// One registry key pattern, over the collector's registry view.
Error expandKey(const std::string& key, Wrackline& w, std::vector<std::string>& out);

// Every combination of the values of the parameters in path. Values are
// literal: they are not scanned for parameters, their glob characters are
// escaped with a backslash, and so are the braces of the path's own text;
// every other backslash becomes "/" (so that a backslash in the result is an
// escape).
Error recursiveResolve(const std::string& path, Wrackline& w, std::vector<std::string>& out);

// A path as written in a definition -> source paths. "C:\x" and "/C/x" give
// C/x (when C is listed); "\x" gives <prefix>/x for every prefix; "" gives
// nothing and "\" the root ".". Fails with "invalid path: %s".
Error toForensicPath(const std::string& path, const std::vector<std::string>& prefixes, std::vector<std::string>& out);
// The same for a path from recursiveResolve, whose backslashes are escapes
// and stay.
Error escapedForensicPath(const std::string& path, const std::vector<std::string>& prefixes,
                          std::vector<std::string>& out);
// [p] when p's drive is among the one-letter prefixes (or there are none).
std::vector<std::string> onListedDrive(const std::string& p, const std::vector<std::string>& prefixes);

// The first of every group of equal patterns; with fold, patterns whose
// literal leading elements differ only in ASCII case are equal.
std::vector<std::string> uniquePatterns(const std::vector<std::string>& patterns, bool fold);
// The length of the leading elements without glob characters, with the "/"
// after each.
size_t literalPrefixLen(std::string_view pattern);

// Globs each pattern (braces are literal); a path found by an earlier
// pattern is not repeated. With fold, a path that differs from an earlier
// one only in letter case is dropped when the collector's real paths say
// that both are the same file, and kept otherwise.
std::vector<std::string> globPatterns(fs::FS& fsys, const std::vector<std::string>& patterns, Wrackline& w, bool fold);
// Globs one pattern; false when the glob failed and its matches are not to
// be used.
bool globPath(fs::FS& fsys, const std::string& pattern, Wrackline& w, std::vector<std::string>& out);
// Whether pattern has the stream form, and its file pattern and stream name.
bool splitStreamPattern(const std::string& pattern, std::string& filePattern, std::string& stream);
// The "<file>:<stream>" paths of the matched files that have the stream.
std::vector<std::string> streamPaths(fs::FS& fsys, const std::string& filePattern, const std::string& stream,
                                     const std::vector<std::string>& files);
// Logs what went wrong with a glob and tells the collector's recorders;
// false when the matches are not to be used.
bool globUsable(Wrackline& w, const std::string& pattern, const std::vector<std::string>& matches,
                const doublestar::Report& report, const Error& err);
// Paths without repeats and without aliases: of paths that the collector
// resolves to the same real path, the first is kept, unless its contents
// would be withheld (ContentJudge) and a later one's would not; then the
// later one takes its place. Paths that differ only in letter case are
// kept unless their real paths are equal.
std::vector<std::string> dedupResolved(const std::vector<std::string>& paths, Wrackline& w,
                                       std::vector<PathAlias>& aliases);

std::string collapseSlashes(std::string s);
std::string ASCIILower(std::string_view s);
// Not found: the not-exist error (wrapped or not), or a text saying "not found".
bool isNotExistErr(const Error& err);

}  // namespace wl::artifacts
