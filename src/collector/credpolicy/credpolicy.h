// Credential labels: a built-in list of rules that name files holding
// secrets (saved passwords, tokens, private keys, password hashes, chat
// histories, keylogs). Such files are collected like any other; their
// records are labelled so that whoever handles the archive can see which
// records carry secrets and why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/records.h"

namespace wl::credpolicy {

// Where in the file system a rule applies.
enum Scope {
    ScopeAny = 0,
    ScopeHome = 1,       // in a user's home directory
    ScopeHomeOrEtc = 2,  // in a home directory or the system configuration directory
};

struct Rule {
    // Lower-case, "/"-separated components in single-component glob syntax.
    std::string Pattern;
    // false: the pattern matches the last components of the path; true: a
    // run of components with at least one more after it.
    bool Under = false;
    // File-name patterns whose matches this rule never labels.
    std::vector<std::string> Except;
    Scope scope = ScopeAny;
    std::string Why;

    bool matches(const std::vector<std::string>& comps) const;
};

// The rule list, in matching order (the first match wins).
const std::vector<Rule>& rules();

// The first rule matching the path (any separators, any letter case).
bool Match(std::string_view path, Rule& out);

// Single-component glob match ("*", "?", "[...]" sets with ranges and "^"
// negation, "\" quoting); a malformed pattern matches nothing.
bool componentMatch(std::string_view pattern, std::string_view name);

// Labels a file record when a rule names its path.
void labelSecret(collector::File& record, const std::string& path);
// Labels the record of a command whose output its definition marks secret,
// unless the command did not run.
void labelSecretOutput(collector::Process* record, const std::string& artifact, const std::string& secret);

}  // namespace wl::credpolicy
