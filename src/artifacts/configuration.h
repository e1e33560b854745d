// The run's configuration. The program carries one built-in value (see
// assets/); no configuration file is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wl {

struct Configuration {
    std::vector<std::string> Artifacts;  // names to select; empty selects the whole catalogue
    bool User = false;                   // false: administrator rights are required
    std::string Case;                    // put in front of the run name
    std::string OutputDir;               // output directory when the command line gives none
    int64_t VSSGenerations = 0;          // carried, not read: shadow copies are not collected
};

}  // namespace wl
