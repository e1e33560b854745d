// What the program carries instead of configuration files: the default
// configuration, the catalogue of artifact definitions (both authored as YAML
// in this folder and turned into data by the build, see tools/catgen), and
// the map of support files unpacked into a run's work directory (empty).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "artifacts/configuration.h"
#include "artifacts/definition.h"

namespace wl::assets {

// The default configuration (config.yaml).
const Configuration& Config();

// The catalogue, in catalogue order (artifacts/*.yaml by file name, then by
// position in the file).
const std::vector<artifacts::ArtifactDefinition>& Artifacts();

// Relative slash-separated path -> contents.
const std::map<std::string, std::string>& FS();

}  // namespace wl::assets
