// Canonical paths and aliases: the same file reached under several names.
// On Windows a source path is its own canonical form and no aliases are
// recorded; the host-path resolver gives the real location of a path (every
// link resolved, as the system reports it for the open file) as a key for
// comparing paths.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "collector/records.h"
#include "common/errors.h"

namespace wl::collector {

// The path itself.
std::string canonicalAliasPath(const std::string& path);
// (canonical, given): the given path only when it differs from the canonical.
std::pair<std::string, std::string> canonicalSource(const std::function<std::string(const std::string&)>& canonical,
                                                    const std::string& path);
// Returns the records unchanged: this build records no aliases.
Error recordAliases(const std::string& artifact, const std::vector<std::string>& paths, std::vector<File>& files,
                    const std::vector<std::pair<std::string, std::string>>& aliases, bool flag);
// The real path of a source path (lower case, slashes), "" when it cannot
// be resolved.
std::string resolveHostPath(const std::string& sourcePath);
// The same in the letter case that the system reports: the collector's
// host-path resolver.
std::string exactHostPath(const std::string& sourcePath);
// "<volume serial>:<file number>" of the object at a source path itself (a
// link is not followed), "" when it cannot be opened or has no number.
std::string fileIdentity(const std::string& sourcePath);

}  // namespace wl::collector
