// How the expansion code sees the collector: the file system to glob in,
// the drive prefixes, the registry view and the knowledge-base lookup. The
// collector implements Wrackline, and may offer the optional capabilities
// below, which the expansion asks for at run time (dynamic_cast).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "artifacts/definition.h"
#include "common/errors.h"
#include "common/fs.h"

namespace wl::artifacts {

class Wrackline {
public:
    virtual ~Wrackline() = default;

    // Collects one source of the named artifact.
    virtual void Collect(const std::string& artifactName, const Source& source) = 0;
    // The machine's file system: source paths (C/Windows/...), "." the root.
    virtual fs::FS& FS() = 0;
    // The drive names (C, D, ...) that paths without a drive are tried on.
    virtual std::vector<std::string> Prefixes() = 0;
    // The registry as a file system (keys as directories).
    virtual fs::FS& Registry() = 0;
    // The values of a knowledge-base parameter such as users.homedir.
    virtual Error Resolve(const std::string& parameter, std::vector<std::string>& values) = 0;
};

// Optional: the real path a path leads to (links resolved, names in the
// letter case the system reports them), empty when unknown. Paths that lead
// to exactly the same real path as an earlier one are dropped as aliases.
class HostPathResolver {
public:
    virtual ~HostPathResolver() = default;
    virtual std::string ResolveHostPath(const std::string& path) = 0;
    // The real paths of many paths, in their order: as ResolveHostPath
    // asked of each (a resolver may ask side by side).
    virtual std::vector<std::string> ResolveHostPaths(const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        out.reserve(paths.size());
        for (const std::string& p : paths) out.push_back(ResolveHostPath(p));
        return out;
    }
};

// Optional: what identifies the file at a path itself (without following a
// link there): its volume and file number, "" when unknown. Two paths with
// the same identity are one file, whatever their names; it decides where the
// real paths cannot (a system without final paths, a hard link).
class FileIdentifier {
public:
    virtual ~FileIdentifier() = default;
    virtual std::string FileIdentity(const std::string& path) = 0;
};

// Optional: whether the collection of a path would withhold its contents
// (it is a link, or lies where nothing is read). Asked only of paths that
// lead to the same real path, so that such a path never shadows a readable
// one.
class ContentJudge {
public:
    virtual ~ContentJudge() = default;
    virtual bool ContentWithheld(const std::string& path) = 0;
};

// Optional: told when a glob stopped at the match limit, with the number of
// matches kept.
class GlobTruncationRecorder {
public:
    virtual ~GlobTruncationRecorder() = default;
    virtual void GlobTruncated(const std::string& pattern, int64_t kept) = 0;
    // The glob stopped because too many directories were waiting to be
    // listed (not because of the number of matches). By default told as a
    // truncation.
    virtual void GlobQueueLimited(const std::string& pattern, int64_t kept) { GlobTruncated(pattern, kept); }
};

// Optional: told when a glob could not read some directories, with their
// number and a sample ("<dir>: <error>").
class GlobUnreadableRecorder {
public:
    virtual ~GlobUnreadableRecorder() = default;
    virtual void GlobUnreadable(const std::string& pattern, int64_t count, const std::vector<std::string>& sample) = 0;
};

// Optional: whether a path that a pattern names without wildcards, and that
// the glob did not find, is collected all the same, so that its record says
// why it cannot be read (an NTFS metafile of a drive whose raw volume does
// not open).
class UnmatchedPathKeeper {
public:
    virtual ~UnmatchedPathKeeper() = default;
    virtual bool KeepUnmatched(const std::string& path) = 0;
};

// A path dropped because it leads to the same place as an earlier one.
struct PathAlias {
    std::string Path;  // the dropped path
    std::string Of;    // the earlier path that is kept
    std::string Real;  // the real path both lead to
};

}  // namespace wl::artifacts
