// Tested by tests/artifacts/expand_test.cpp and tests/catalogue/catalogue_test.cpp.
#include "artifacts/expand.h"

#include <map>
#include <set>

#include "collect/log.h"
#include "common/format.h"
#include "common/paths.h"
#include "doublestar/walkmemo.h"

namespace wl::artifacts {

const Regex parameterRegex = Regex::mustCompile("%?%(.*?)%?%");

namespace {

// Streams that could not be checked but are still recorded.
constexpr size_t kMaxUncheckedStreams = 20;
constexpr size_t kMaxStreamErrorExamples = 3;

constexpr std::string_view kGlobChars = "*?[]{}\\";

// A list as the logs show lists: "[a b c]".
std::string listText(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out + "]";
}

// The glob characters of a substituted value, and of the pattern's own
// braces, are escaped with a backslash; every other backslash of a path is a
// separator and becomes "/" here, so that after this step a backslash is
// always an escape.
void appendLiteral(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\') {
            out += '/';
            continue;
        }
        if (kGlobChars.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
}

void appendPattern(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') {
            out += '/';
            continue;
        }
        if (c == '{' || c == '}') out += '\\';
        out += c;
    }
}

// Substitutes the parameters of the pattern's own text, left to right. A
// value is literal text: it is never scanned for parameters, so a folder
// named "%x%" is a name and nothing else. Every occurrence of one reference
// takes the same value.
Error resolveFrom(std::string_view rest, std::string done, std::map<std::string, std::string>& bound, Wrackline& w,
                  std::vector<std::string>& out) {
    std::vector<std::ptrdiff_t> m = parameterRegex.findSubmatchIndex(rest);
    if (m.empty()) {
        appendPattern(done, rest);
        out.push_back(std::move(done));
        return {};
    }
    appendPattern(done, rest.substr(0, m[0]));
    std::string whole(rest.substr(m[0], m[1] - m[0]));
    std::string_view after = rest.substr(m[1]);
    if (auto it = bound.find(whole); it != bound.end()) {
        appendLiteral(done, it->second);
        return resolveFrom(after, std::move(done), bound, w, out);
    }
    std::string name(rest.substr(m[2], m[3] - m[2]));
    std::vector<std::string> values;
    if (Error err = w.Resolve(name, values)) return err;
    for (const std::string& v : values) {
        std::string next = done;
        appendLiteral(next, v);
        bound[whole] = v;
        Error err = resolveFrom(after, std::move(next), bound, w, out);
        bound.erase(whole);
        if (err) return err;
    }
    return {};
}

// "\" <-> "/" in one pass: registry keys are written with backslashes, and
// a slash inside a key name is kept as a backslash.
std::string swapSeparators(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        } else if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

// Braces are literal: each one not yet escaped gets a backslash.
std::string escapeBraces(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            out += c;
            out += s[++i];
            continue;
        }
        if (c == '{' || c == '}') out += '\\';
        out += c;
    }
    return out;
}

// Whether two paths lead to the same file: the real paths (links resolved,
// in the letter case the system reports) are known and exactly equal, or the
// file identities (volume and file number) are known and equal. Two names
// that differ only in letter case are not taken for one file on their names
// alone: a case-sensitive directory holds both. Each path is asked about
// once.
class SameFiles {
public:
    explicit SameFiles(Wrackline& w)
        : resolver_(dynamic_cast<HostPathResolver*>(&w)), identifier_(dynamic_cast<FileIdentifier*>(&w)) {}
    const std::string& real(const std::string& p) {
        auto it = reals_.find(p);
        if (it == reals_.end()) it = reals_.emplace(p, resolver_ ? resolver_->ResolveHostPath(p) : std::string()).first;
        return it->second;
    }
    // The real paths of many paths asked at once, before they are needed.
    void resolveAll(const std::vector<std::string>& paths) {
        if (!resolver_) return;
        // Each path once, in the order the paths come.
        std::vector<std::string> ask;
        std::set<std::string> asked;
        for (const std::string& p : paths)
            if (!reals_.count(p) && asked.insert(p).second) ask.push_back(p);
        std::vector<std::string> got = resolver_->ResolveHostPaths(ask);
        for (size_t i = 0; i < ask.size() && i < got.size(); ++i) reals_.emplace(ask[i], std::move(got[i]));
    }
    const std::string& identity(const std::string& p) {
        auto it = ids_.find(p);
        if (it == ids_.end()) it = ids_.emplace(p, identifier_ ? identifier_->FileIdentity(p) : std::string()).first;
        return it->second;
    }
    bool same(const std::string& a, const std::string& b) {
        if (a == b) return true;
        const std::string& ra = real(a);
        if (!ra.empty() && ra == real(b)) return true;
        const std::string& ia = identity(a);
        return !ia.empty() && ia == identity(b);
    }

private:
    HostPathResolver* resolver_;
    FileIdentifier* identifier_;
    std::map<std::string, std::string> reals_;
    std::map<std::string, std::string> ids_;
};

}  // namespace

std::string collapseSlashes(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

std::string ASCIILower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isNotExistErr(const Error& err) {
    if (!err) return false;
    if (err.is(ErrNotExist)) return true;
    return ASCIILower(err.message()).find("not found") != std::string::npos;
}

Error recursiveResolve(const std::string& path, Wrackline& w, std::vector<std::string>& out) {
    std::map<std::string, std::string> bound;
    return resolveFrom(path, std::string(), bound, w, out);
}

std::vector<std::string> onListedDrive(const std::string& p, const std::vector<std::string>& prefixes) {
    if (prefixes.empty()) return {p};
    for (const std::string& prefix : prefixes) {
        if (prefix.size() == 1 && !p.empty() && ASCIILower(prefix) == ASCIILower(p.substr(0, 1))) return {p};
    }
    return {};
}

Error toForensicPath(const std::string& path, const std::vector<std::string>& prefixes, std::vector<std::string>& out) {
    std::string q = path;
    for (char& c : q) {
        if (c == '\\') c = '/';
    }
    return escapedForensicPath(q, prefixes, out);
}

Error escapedForensicPath(const std::string& path, const std::vector<std::string>& prefixes,
                          std::vector<std::string>& out) {
    if (path.empty()) return {};
    std::string q = path;
    if (q[0] == '/') q.erase(0, 1);
    q = collapseSlashes(std::move(q));
    if (!q.empty() && q[0] == '/') q.erase(0, 1);
    std::vector<std::string> got;
    if (q.empty()) {
        got = {"."};
    } else if (q.size() == 1) {
        if (!paths::isASCIILetter(q[0])) return errorf("invalid path: %s", q);
        got = onListedDrive(q, prefixes);
    } else if (q[1] == ':') {
        got = onListedDrive(q.substr(0, 1) + q.substr(2), prefixes);
    } else if (paths::isASCIILetter(q[0]) && q[1] == '/') {
        got = onListedDrive(q, prefixes);
    } else if (prefixes.empty()) {
        got = {q};
    } else {
        for (const std::string& prefix : prefixes) got.push_back(sprintf("%s/%s", prefix, q));
    }
    out.insert(out.end(), got.begin(), got.end());
    return {};
}

size_t literalPrefixLen(std::string_view p) {
    size_t n = 0;
    for (;;) {
        size_t slash = p.find('/', n);
        std::string_view elem = p.substr(n, slash == std::string_view::npos ? std::string_view::npos : slash - n);
        if (elem.find_first_of(kGlobChars) != std::string_view::npos) return n;
        if (slash == std::string_view::npos) return p.size();
        n = slash + 1;
    }
}

std::vector<std::string> uniquePatterns(const std::vector<std::string>& patterns, bool fold) {
    if (patterns.size() < 2) return patterns;
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const std::string& p : patterns) {
        std::string key = p;
        if (fold) {
            size_t n = literalPrefixLen(p);
            key = ASCIILower(std::string_view(p).substr(0, n)) + p.substr(n);
        }
        if (seen.insert(key).second) out.push_back(p);
    }
    return out;
}

bool splitStreamPattern(const std::string& pattern, std::string& filePattern, std::string& stream) {
    size_t slash = pattern.rfind('/');
    size_t elemStart = slash == std::string::npos ? 0 : slash + 1;
    std::string_view elem = std::string_view(pattern).substr(elemStart);
    size_t colon = elem.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == elem.size()) return false;
    std::string_view name = elem.substr(colon + 1);
    if (name.find_first_of("*?[]{}\\/") != std::string_view::npos) return false;
    std::string_view before = std::string_view(pattern).substr(0, elemStart + colon);
    if (before.find_first_of("*?[") == std::string_view::npos) return false;
    filePattern = std::string(before);
    stream = std::string(name);
    return true;
}

std::vector<std::string> streamPaths(fs::FS& fsys, const std::string& filePattern, const std::string& stream,
                                     const std::vector<std::string>& files) {
    std::vector<std::string> out;
    size_t unchecked = 0;
    std::vector<std::string> examples;
    for (const std::string& f : files) {
        std::string p = f + ":" + stream;
        fs::FileInfo fi;
        Error err = fsys.stat(p, fi);
        if (!err) {
            if (!fi.isDir()) out.push_back(p);
            continue;
        }
        if (isNotExistErr(err)) continue;
        // Recorded although unchecked: the collection of the path says what
        // is wrong with it.
        ++unchecked;
        if (unchecked <= kMaxUncheckedStreams) {
            out.push_back(p);
        } else if (examples.size() < kMaxStreamErrorExamples) {
            examples.push_back(err.message());
        }
    }
    if (unchecked > kMaxUncheckedStreams) {
        logf(
            "%s:%s: the stream of %d file(s) could not be checked; %d of them are recorded, the rest only counted "
            "here (e.g. %v)",
            filePattern, stream, unchecked, kMaxUncheckedStreams, listText(examples));
    }
    return out;
}

bool globUsable(Wrackline& w, const std::string& pattern, const std::vector<std::string>& matches,
                const doublestar::Report& report, const Error& err) {
    if (report.UnreadableDirs > 0) {
        logf("%s: %d director(ies) could not be read, their contents are missing (e.g. %v)", pattern,
             report.UnreadableDirs, listText(report.UnreadableSample));
        if (auto* r = dynamic_cast<GlobUnreadableRecorder*>(&w)) {
            r->GlobUnreadable(pattern, report.UnreadableDirs, report.UnreadableSample);
        }
    }
    if (!err) return true;
    if (err.is(doublestar::ErrStopped)) {
        logf("%s: %v (%d matches so far)", pattern, err, matches.size());
        return true;
    }
    if (err.is(doublestar::ErrTooManyMatches) && report.QueueLimit) {
        logf("%s: %v: more than %d directories were waiting to be listed (kept the %d found before)", pattern, err,
             doublestar::MaxQueue, matches.size());
        if (auto* r = dynamic_cast<GlobTruncationRecorder*>(&w)) {
            r->GlobQueueLimited(pattern, static_cast<int64_t>(matches.size()));
        }
        return true;
    }
    if (err.is(doublestar::ErrTooManyMatches)) {
        logf("%s: %v (kept the %d shallowest)", pattern, err, matches.size());
        if (auto* r = dynamic_cast<GlobTruncationRecorder*>(&w)) {
            r->GlobTruncated(pattern, static_cast<int64_t>(matches.size()));
        }
        return true;
    }
    logLine(err);
    return false;
}

bool globPath(fs::FS& fsys, const std::string& pattern, Wrackline& w, std::vector<std::string>& out) {
    std::string filePattern, stream;
    bool isStream = streamGlobs && splitStreamPattern(pattern, filePattern, stream);
    std::vector<std::string> matches;
    doublestar::Report report;
    Error err = doublestar::GlobReport(fsys, isStream ? filePattern : pattern, matches, report);
    if (!globUsable(w, pattern, matches, report, err)) return false;
    out = isStream ? streamPaths(fsys, filePattern, stream, matches) : std::move(matches);
    return true;
}

std::vector<std::string> globPatterns(fs::FS& fsys, const std::vector<std::string>& patterns, Wrackline& w, bool fold) {
    std::vector<std::string> out;
    SameFiles same(w);
    // Paths of earlier patterns by key (lower case with fold): a match whose
    // key was met is dropped only when it is the same file as one of them.
    std::map<std::string, std::vector<std::string>> seen;
    for (const std::string& pattern : patterns) {
        std::vector<std::string> matches;
        if (!globPath(fsys, escapeBraces(pattern), w, matches)) continue;
        if (matches.empty() && pattern.find_first_of(kGlobChars) == std::string::npos) {
            if (auto* k = dynamic_cast<UnmatchedPathKeeper*>(&w); k && k->KeepUnmatched(pattern)) {
                matches.push_back(pattern);
            }
        }
        std::set<std::string> kept;  // this pattern's paths, exactly
        std::vector<std::pair<std::string, std::string>> keys;
        for (std::string& m : matches) {
            if (kept.count(m)) continue;
            std::string key = fold ? ASCIILower(m) : m;
            if (auto it = seen.find(key); it != seen.end()) {
                bool met = false;
                for (const std::string& earlier : it->second) {
                    if (earlier == m || same.same(earlier, m)) {
                        met = true;
                        break;
                    }
                }
                if (met) continue;
            }
            kept.insert(m);
            keys.emplace_back(std::move(key), m);
            out.push_back(std::move(m));
        }
        for (auto& [key, path] : keys) seen[key].push_back(std::move(path));
    }
    return out;
}

Error pathPatterns(const std::string& path, const std::vector<std::string>& prefixes, Wrackline& w,
                   std::vector<std::string>& out) {
    std::vector<std::string> resolved;
    if (Error err = recursiveResolve(path, w, resolved)) return err;
    if (resolved.empty()) return {};
    std::vector<std::string> patterns;
    for (const std::string& r : resolved) {
        // One value that makes no path drops only its own path.
        if (Error err = escapedForensicPath(r, prefixes, patterns)) logLine(err);
    }
    // Patterns that differ only in letter case are both globbed: they may
    // name two directories. Their matches are compared as files below.
    out = uniquePatterns(patterns, false);
    return {};
}

std::string globbedPattern(const std::string& pattern) {
    std::string escaped = escapeBraces(pattern);
    std::string filePattern, stream;
    if (streamGlobs && splitStreamPattern(escaped, filePattern, stream)) return filePattern;
    return escaped;
}

Error expandPath(fs::FS& fsys, const std::string& path, const std::vector<std::string>& prefixes, Wrackline& w,
                 std::vector<std::string>& out) {
    std::vector<std::string> patterns;
    if (Error err = pathPatterns(path, prefixes, w, patterns)) return err;
    std::vector<std::string> got = globPatterns(fsys, patterns, w, true);
    out.insert(out.end(), got.begin(), got.end());
    return {};
}

Error expandKey(const std::string& key, Wrackline& w, std::vector<std::string>& out) {
    return expandPath(w.Registry(), key, {}, w, out);
}

std::vector<std::string> dedupResolved(const std::vector<std::string>& paths, Wrackline& w,
                                       std::vector<PathAlias>& aliases) {
    if (paths.size() < 2) return paths;
    SameFiles same(w);
    same.resolveAll(paths);
    auto* judge = dynamic_cast<ContentJudge*>(&w);
    auto withheld = [&](const std::string& p) { return judge != nullptr && judge->ContentWithheld(p); };
    std::set<std::string> seen;                         // paths met, exactly
    std::map<std::string, size_t> byReal;               // real path -> position of the kept path
    std::map<std::string, std::vector<size_t>> byName;  // lower-case path -> positions
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        if (!seen.insert(p).second) continue;
        const std::string& real = same.real(p);
        std::string lower = ASCIILower(p);
        if (!real.empty()) {
            auto it = byReal.find(real);
            if (it != byReal.end()) {
                std::string& kept = out[it->second];
                // A path whose contents would be withheld (a link) never
                // shadows one that can be read: the readable path takes
                // its place.
                if (withheld(kept) && !withheld(p)) {
                    aliases.push_back(PathAlias{kept, p, real});
                    kept = p;
                    byName[lower].push_back(it->second);
                } else {
                    aliases.push_back(PathAlias{p, kept, real});
                }
                continue;
            }
        }
        // Another spelling of a kept path: dropped only when it is the same
        // file by its identity.
        bool spelling = false;
        for (size_t i : byName[lower]) {
            if (same.same(out[i], p)) {
                aliases.push_back(PathAlias{p, out[i], real});
                spelling = true;
                break;
            }
        }
        if (spelling) continue;
        if (!real.empty()) byReal[real] = out.size();
        byName[lower].push_back(out.size());
        out.push_back(p);
    }
    return out;
}

Source ExpandSourceAliases(const Source& source, Wrackline& w, std::vector<PathAlias>& aliases) {
    Source out = source;
    if (source.Type == File || source.Type == Directory || source.Type == Path) {
        const bool backslashes = source.Attributes.Separator == "\\";
        // The patterns of every path first, then one walk for all of them:
        // the paths of a source often share base folders, and each shared
        // folder is listed once.
        std::vector<std::vector<std::string>> patternsOf;
        std::vector<std::string> globbed;
        for (std::string p : source.Attributes.Paths) {
            if (backslashes) {
                for (char& c : p) {
                    if (c == '\\') c = '/';
                }
            }
            std::vector<std::string> patterns;
            if (Error err = pathPatterns(p, w.Prefixes(), w, patterns)) {
                logLine(err);
                continue;
            }
            for (const std::string& pattern : patterns) globbed.push_back(globbedPattern(pattern));
            patternsOf.push_back(std::move(patterns));
        }
        doublestar::WalkMemo walk(w.FS());
        walk.globTogether(uniquePatterns(globbed, false));
        std::vector<std::string> all;
        for (const std::vector<std::string>& patterns : patternsOf) {
            std::vector<std::string> got = globPatterns(walk, patterns, w, true);
            all.insert(all.end(), got.begin(), got.end());
        }
        out.Attributes.Paths = dedupResolved(all, w, aliases);
    } else if (source.Type == RegistryKey) {
        std::vector<std::string> keys;
        for (const std::string& k : source.Attributes.Keys) {
            if (Error err = expandKey("/" + swapSeparators(k), w, keys)) logLine(err);
        }
        out.Attributes.Keys = std::move(keys);
    } else if (source.Type == RegistryValue) {
        std::vector<KeyValuePair> pairs;
        for (const KeyValuePair& kv : source.Attributes.KeyValuePairs) {
            std::vector<std::string> keys;
            if (Error err = expandKey("/" + swapSeparators(kv.Key), w, keys)) {
                logLine(err);
                continue;
            }
            for (std::string& k : keys) pairs.push_back(KeyValuePair{std::move(k), kv.Value});
        }
        out.Attributes.KeyValuePairs = std::move(pairs);
    }
    return out;
}

Source ExpandSource(const Source& source, Wrackline& w) {
    std::vector<PathAlias> aliases;
    return ExpandSourceAliases(source, w, aliases);
}

}  // namespace wl::artifacts
