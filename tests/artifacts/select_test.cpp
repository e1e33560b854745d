/*
 * Checks which definitions are chosen for a system and by name, and in what order. The small
 * builders src, group and def make catalogues in memory, and names reduces a result to the list
 * that is compared. FilterOS thins out definitions and their sources by system, while FilterName
 * follows groups down to the definitions they name. The order of a catalogue matters only for
 * repeated names; the order of a selection comes from the names asked for and the groups.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifacts/select.h"
#include "fakeview.h"

namespace {

using namespace wl::artifacts;
using fakeview::LogCapture;

// An empty system list puts no limit on the source.
Source src(std::string_view type, std::vector<std::string> os = {}) {
    Source s;
    s.Type = std::string(type);
    s.SupportedOs = std::move(os);
    return s;
}

// A group has no data of its own; it refers to other definitions by the names in its attributes.
Source group(std::vector<std::string> names, std::vector<std::string> os = {}) {
    Source s = src(ArtifactGroup, std::move(os));
    s.Attributes.Names = std::move(names);
    return s;
}

// Unlike a source, a definition is for Windows unless the test says otherwise. Parent is set here
// for each source, so the tests need not repeat the name.
ArtifactDefinition def(std::string name, std::vector<Source> sources, std::vector<std::string> os = {"Windows"}) {
    ArtifactDefinition d;
    d.Name = std::move(name);
    d.Sources = std::move(sources);
    d.SupportedOs = std::move(os);
    for (Source& s : d.Sources) s.Parent = d.Name;
    return d;
}

std::vector<std::string> names(const std::vector<ArtifactDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.Name);
    return out;
}

// Names are compared as a whole and without regard to letter case, so Windows10 is not windows. An
// empty list fits every system.
TEST(Select, OperatingSystemTest) {
    EXPECT_TRUE(IsOSArtifactDefinition("windows", {}));
    EXPECT_TRUE(IsOSArtifactDefinition("windows", {"Linux", "WINDOWS"}));
    EXPECT_FALSE(IsOSArtifactDefinition("windows", {"Linux", "Darwin"}));
    EXPECT_FALSE(IsOSArtifactDefinition("windows", {"Windows10"}));
}

// The filter works on two levels: LinuxOnly goes as a whole, while Multi stays and loses just its
// Linux source. The remaining sources keep their order.
TEST(Select, FilterOSKeepsWindowsDefinitionsWithTheirWindowsSources) {
    std::vector<ArtifactDefinition> all = {
        def("Multi", {src(File, {"Linux"}), src(Command), src(Path, {"windows"})}, {"Linux", "Windows"}),
        def("LinuxOnly", {src(File)}, {"Linux"}),
        def("Everywhere", {src(File)}, {}),
    };
    auto got = FilterOS(all);
    EXPECT_EQ(names(got), (std::vector<std::string>{"Multi", "Everywhere"}));
    ASSERT_EQ(got[0].Sources.size(), 2u);
    EXPECT_EQ(got[0].Sources[0].Type, Command);
    EXPECT_EQ(got[0].Sources[1].Type, Path);
}

TEST(Select, GroupsExpandInPlaceAndEachDefinitionComesOnce) {
    std::vector<ArtifactDefinition> all = {
        def("Default",
            {group({"A", "Persistence", "RunKeys", "Services", "Linux", "Missing", "Mixed", "Z"}, {"Windows"}),
             group({"LinuxThing"}, {"Linux"})},
            {"Windows", "Linux"}),
        def("A", {src(File)}),
        def("Persistence", {group({"RunKeys", "Inner", "Services"})}),
        def("Inner", {group({"Services", "A"})}),
        def("RunKeys", {src(RegistryKey)}),
        def("Services", {src(RegistryKey)}),
        def("Linux", {src(File)}, {"Linux"}),
        def("LinuxThing", {src(File)}, {"Linux"}),
        // Sources for other systems only: still selected, without them.
        def("Mixed", {src(File, {"Linux"})}),
        def("Z", {src(Command)}),
        def("Unused", {src(Command)}),
    };
    LogCapture log;
    // Default gives A, then Persistence gives RunKeys and, through Inner, Services; the A inside
    // Inner is already there. Linux is for another system, Missing is only logged, and Mixed and Z
    // follow.
    auto got = FilterName({"Default"}, all);
    // A is met first directly; RunKeys and Services are reached through
    // Persistence and stay at those first places; the groups themselves are
    // never selected.
    EXPECT_EQ(names(got), (std::vector<std::string>{"A", "RunKeys", "Services", "Mixed", "Z"}));
    EXPECT_TRUE(got[3].Sources.empty());
    EXPECT_TRUE(log.has("Artifact Definition Missing not found"));
    // The group that names LinuxThing is itself for Linux, so it is not followed and the name
    // causes no message.
    EXPECT_FALSE(log.has("LinuxThing"));
}

TEST(Select, DefinitionNamedDirectlyBeforeItsGroup) {
    std::vector<ArtifactDefinition> all = {
        def("Top", {group({"X", "G", "Y"})}),
        def("G", {group({"Y", "X"})}),
        def("X", {src(File)}),
        def("Y", {src(File)}),
        def("Empty", {}),
    };
    // X is selected by name before G is opened. G then adds only Y, and the last Y is a repeat.
    EXPECT_EQ(names(FilterName({"Top"}, all)), (std::vector<std::string>{"X", "Y"}));
    // A definition without sources counts as made of groups only.
    EXPECT_EQ(names(FilterName({"Empty", "G"}, all)), (std::vector<std::string>{"Y", "X"}));
}

// The name is also asked for twice, which must not select it twice.
TEST(Select, LaterDefinitionOfANameWins) {
    std::vector<ArtifactDefinition> all = {def("A", {src(File)}), def("A", {src(Command)})};
    auto got = FilterName({"A", "A"}, all);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Sources[0].Type, Command);
}

// G1 gives X and opens G2, which meets G1 while that is still open, gives Y and then meets itself.
// Both meetings are logged and skipped, so the expansion ends and Y is not lost.
TEST(Select, GroupCycleIsSkippedAndLoggedOnce) {
    std::vector<ArtifactDefinition> all = {
        def("G1", {group({"X", "G2"})}),
        def("G2", {group({"G1", "Y", "G2"})}),
        def("X", {src(File)}),
        def("Y", {src(File)}),
    };
    LogCapture log;
    // G2 is asked for again by name after it was expanded inside G1. This must add no definition
    // and no second log line.
    auto got = FilterName({"G1", "G2"}, all);
    EXPECT_EQ(names(got), (std::vector<std::string>{"X", "Y"}));
    // Counts how often a text occurs in the log. The search resumes one character after each hit,
    // and the end is tested before p is advanced.
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t p = 0; (p = log.text().find(s, p)) != std::string::npos; ++p) ++n;
        return n;
    };
    EXPECT_EQ(count("Artifact group G1 is reached again while it is being expanded"), 1u);
    EXPECT_EQ(count("Artifact group G2 is reached again while it is being expanded"), 1u);
}

}  // namespace
