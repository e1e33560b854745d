// Tested by tests/artifacts/select_test.cpp and tests/catalogue/catalogue_test.cpp.
#include "artifacts/select.h"

#include <map>
#include <set>

#include "collect/log.h"

namespace wl::artifacts {

namespace {

// Picks the artifact definitions that apply to Windows, either from the whole list (FilterOS) or
// by following names through groups (FilterName). FilterName builds a Selection, which indexes the
// definitions by name, walks the names recursively and hands its result over at the end. The index
// holds pointers into the caller's vector, so that vector must outlive the Selection and stay
// unchanged meanwhile.
constexpr std::string_view kOS = "windows";

// Folds just A-Z, independent of the locale: "Windows" equals "windows", while other bytes must
// match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Works on a copy, so the catalogue keeps its sources. A definition whose sources are all for
// other systems comes back with an empty list.
ArtifactDefinition withWindowsSources(const ArtifactDefinition& d) {
    ArtifactDefinition out = d;
    out.Sources.clear();
    for (const Source& s : d.Sources) {
        if (IsOSArtifactDefinition(kOS, s.SupportedOs)) out.Sources.push_back(s);
    }
    return out;
}

class Selection {
public:
    explicit Selection(const std::vector<ArtifactDefinition>& all) {
        for (const ArtifactDefinition& d : all) byName_[d.Name] = &d;  // a later one replaces an earlier one
    }

    void expand(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            auto it = byName_.find(name);
            if (it == byName_.end()) {
                logf("Artifact Definition %s not found", name);
                continue;
            }
            const ArtifactDefinition& d = *it->second;
            // A group for another system is passed over without a log line, and its members are
            // not reached through it.
            if (!IsOSArtifactDefinition(kOS, d.SupportedOs)) continue;
            if (expanding_.count(name)) {
                if (cycles_.insert(name).second) {
                    logf("Artifact group %s is reached again while it is being expanded (a cycle); skipped", name);
                }
                continue;
            }
            expanding_.insert(name);
            // Stays true for a definition without sources, so that one is not selected either.
            // Sources for other systems count too: one non-group source of any system makes the
            // definition selectable.
            bool onlyGroups = true;
            for (const Source& s : d.Sources) {
                if (s.Type != ArtifactGroup) {
                    onlyGroups = false;
                    continue;
                }
                if (IsOSArtifactDefinition(kOS, s.SupportedOs)) expand(s.Attributes.Names);
            }
            // The name leaves the path here, so reaching the group again from a sibling is no
            // cycle; seen_ then keeps its members from being added twice.
            expanding_.erase(name);
            if (onlyGroups) continue;
            // Runs after the recursion: a definition that mixes groups with its own sources
            // follows the members of its groups.
            if (seen_.insert(name).second) result_.push_back(withWindowsSources(d));
        }
    }

    std::vector<ArtifactDefinition> take() { return std::move(result_); }

private:
    std::map<std::string, const ArtifactDefinition*> byName_;
    std::set<std::string> seen_;
    std::set<std::string> expanding_;  // the groups on the way to the current name
    std::set<std::string> cycles_;     // groups already reported as cycles
    std::vector<ArtifactDefinition> result_;
};

}  // namespace

bool IsOSArtifactDefinition(std::string_view os, const std::vector<std::string>& supportedOs) {
    if (supportedOs.empty()) return true;
    for (const std::string& s : supportedOs) {
        if (equalFoldASCII(s, os)) return true;
    }
    return false;
}

std::vector<ArtifactDefinition> FilterOS(const std::vector<ArtifactDefinition>& defs) {
    std::vector<ArtifactDefinition> out;
    for (const ArtifactDefinition& d : defs) {
        if (IsOSArtifactDefinition(kOS, d.SupportedOs)) out.push_back(withWindowsSources(d));
    }
    return out;
}

std::vector<ArtifactDefinition> FilterName(const std::vector<std::string>& names,
                                           const std::vector<ArtifactDefinition>& all) {
    Selection s(all);
    s.expand(names);
    return s.take();
}

}  // namespace wl::artifacts
