// The built-in catalogue's data as the build generates it (tools/catgen):
// a table of strings and a stream of integers, decoded into definitions and
// a configuration when the program first asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "artifacts/configuration.h"
#include "artifacts/definition.h"

namespace wl::artifacts {

struct CatalogueString {
    const char* data;
    size_t size;
};

struct CatalogueData {
    const CatalogueString* strings;
    size_t stringCount;
    const int64_t* code;
    size_t codeSize;
};

// The definitions, in catalogue order. Throws std::logic_error when the data
// is not what the generator writes (a build fault, never input).
std::vector<ArtifactDefinition> decodeCatalogue(const CatalogueData& data);

// The configuration written with the catalogue, if there is one.
std::optional<Configuration> decodeConfiguration(const CatalogueData& data);

}  // namespace wl::artifacts
