// Tested by tests/artifacts/definition_test.cpp, tests/catalogue/catalogue_test.cpp and
// tests/collector/oddhosts_sim_test.cpp.
#include "assets/assets.h"

#include "artifacts/builtin.h"

namespace wl::assets {

// Generated from the YAML of this folder when the program is built.
extern const artifacts::CatalogueData catalogueData;

const Configuration& Config() {
    static const Configuration config = artifacts::decodeConfiguration(catalogueData).value_or(Configuration{});
    return config;
}

const std::vector<artifacts::ArtifactDefinition>& Artifacts() {
    static const std::vector<artifacts::ArtifactDefinition> defs = artifacts::decodeCatalogue(catalogueData);
    return defs;
}

const std::map<std::string, std::string>& FS() {
    static const std::map<std::string, std::string> files;
    return files;
}

}  // namespace wl::assets
