// One collection run from start to end: naming, logging, the archive, the
// collection of the selected artifacts, the summaries and the clean-up that
// every way out of a run takes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "artifacts/configuration.h"
#include "artifacts/definition.h"
#include "collect/run.h"
#include "common/errors.h"

namespace wl::collector {
class Collector;
}  // namespace wl::collector

namespace wl {

using collector::Collector;

extern const Error ErrNotAdmin;     // "administrator / root rights are required"
extern const Error errInterrupted;  // the run was interrupted by a signal

// Performs one complete run. An error means exit status 1.
Error Collect(const Configuration& config, const std::vector<artifacts::ArtifactDefinition>& definitions,
              const std::map<std::string, std::string>& files, Run& run);

// One source of one artifact, handed to the collector (its Collect, which
// catches the source's own faults). Replaced in tests to put a fault between
// the sources of an artifact.
extern std::function<void(Collector& c, const std::string& artifact, const artifacts::Source& src)> collectSource;

// The administrator check (opening the first physical disk), unless the
// configuration allows a plain user.
Error enforceAdmin(bool enforce);

// The selection: FilterName of the configured names, or the whole catalogue
// when none are configured.
Error filterArtifacts(const Configuration& config, const std::vector<artifacts::ArtifactDefinition>& definitions,
                      std::vector<artifacts::ArtifactDefinition>& out);

// Creates the work directory and unpacks the file map into it.
Error unpack(const std::map<std::string, std::string>& files, std::string& workDir);

}  // namespace wl
