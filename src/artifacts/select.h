// Selecting definitions: by operating system, and by name with the groups
// expanded in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "artifacts/definition.h"

namespace wl::artifacts {

// Whether a definition or source with this list of supported systems applies
// to os: the list is empty, or one entry equals os ignoring case.
bool IsOSArtifactDefinition(std::string_view os, const std::vector<std::string>& supportedOs);

// The Windows definitions, in order, each with only its Windows sources.
std::vector<ArtifactDefinition> FilterOS(const std::vector<ArtifactDefinition>& defs);

// The definitions that the names select, in collection order. Groups are
// expanded where they are met (depth first), a definition made only of
// groups is not selected itself, a definition reached again is kept at its
// first place only, and each selected definition keeps only its Windows
// sources. Unknown names are logged ("Artifact Definition %s not found"). A
// group met again while it is being expanded (a cycle) is logged once and
// skipped.
std::vector<ArtifactDefinition> FilterName(const std::vector<std::string>& names,
                                           const std::vector<ArtifactDefinition>& all);

}  // namespace wl::artifacts
