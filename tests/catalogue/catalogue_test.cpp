// The built-in catalogue and configuration: every number and list that
// responders and the collector rely on (names, order, systems, groups, the
// default selection, providers, commands, caps) and the well-formedness of
// every path, key, pattern and script setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "artifacts/definition.h"
#include "artifacts/expand.h"
#include "artifacts/select.h"
#include "assets/assets.h"
#include "common/regex.h"
#include "expected_catalogue.h"

using namespace wl;
using artifacts::ArtifactDefinition;
using artifacts::Source;
namespace ex = catalogue_expected;

namespace {

// Decides whether a systems list covers Windows. An empty list means no restriction and counts as
// yes, so both definitions and sources can be passed. Names are compared in lower case, so
// "Windows" and "WINDOWS" both match.
bool forWindows(const std::vector<std::string>& oses) {
    if (oses.empty()) return true;
    for (const auto& o : oses) {
        std::string l = o;
        // The lambda takes an unsigned char because std::tolower has undefined behaviour for a
        // negative value, which a plain char above 127 can be.
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
        if (l == "windows") return true;
    }
    return false;
}

const std::vector<ArtifactDefinition>& defs() { return assets::Artifacts(); }

// Returns the first definition whose name matches exactly, as a reference into the catalogue's own
// list. An unknown name throws, so a misspelt or removed definition fails the calling test at once
// instead of yielding an empty result.
const ArtifactDefinition& def(const std::string& name) {
    for (const auto& d : defs())
        if (d.Name == name) return d;
    throw std::runtime_error("no definition " + name);
}

// A definition counts as a group when it has at least one source and each of them is an
// ARTIFACT_GROUP. One source of another type makes it an ordinary definition; the
// NamesOrderAndSystems test rules such mixtures out.
bool isGroup(const ArtifactDefinition& d) {
    // Without this test a definition with no sources would pass through the loop and be taken for
    // a group.
    if (d.Sources.empty()) return false;
    for (const auto& s : d.Sources)
        if (s.Type != artifacts::ArtifactGroup) return false;
    return true;
}

// The Windows sources of the Windows definitions.
std::vector<const Source*> windowsSources(const ArtifactDefinition& d) {
    // The pointers refer to the elements of d.Sources, so they last only as long as the definition
    // passed in. The tests pass entries of the built-in catalogue, not temporaries.
    std::vector<const Source*> out;
    // The definition is tested before its sources. A source that names no systems passes
    // forWindows, so without this line the unrestricted sources of a Linux definition would count
    // as Windows ones.
    if (!forWindows(d.SupportedOs)) return out;
    for (const auto& s : d.Sources)
        if (forWindows(s.SupportedOs)) out.push_back(&s);
    return out;
}

// Expands the given names against the whole catalogue with FilterName and keeps just the resulting
// names, in the order returned. The callers compare that order and index into it.
std::vector<std::string> select(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& d : artifacts::FilterName(names, defs())) out.push_back(d.Name);
    return out;
}

// Adds up the Windows sources of the named definitions by type. A type without sources gets no
// entry rather than a zero, so expected maps must leave it out. A name given twice is counted
// twice, and an unknown one throws in def.
std::map<std::string, int> typeCounts(const std::vector<std::string>& names) {
    std::map<std::string, int> c;
    for (const auto& n : names)
        for (const Source* s : windowsSources(def(n))) c[s->Type]++;
    return c;
}

}  // namespace

TEST(Catalogue, NamesOrderAndSystems) {
    std::vector<std::string> names;
    for (const auto& d : defs()) names.push_back(d.Name);
    // Order is part of the comparison, not just membership: other tests take the first entry of
    // the catalogue to be DefaultCollection1.
    EXPECT_EQ(names, ex::kAllNames);

    // Keyed by a set, so the order in which a definition lists its systems does not matter.
    // Spelling does: unlike forWindows, this would put "windows" and "Windows" under different
    // keys.
    std::map<std::set<std::string>, int> bySystems;
    size_t longest = 0;
    int withUrls = 0, prefixed = 0, restrictedSources = 0;
    // A name begins with a capital or a digit and goes on with letters and digits only, so spaces,
    // dots, hyphens and underscores fail.
    std::regex camel("^[A-Z0-9][A-Za-z0-9]*$");
    for (const auto& d : defs()) {
        SCOPED_TRACE(d.Name);
        EXPECT_FALSE(d.SupportedOs.empty());
        EXPECT_TRUE(std::regex_match(d.Name, camel));
        EXPECT_FALSE(d.Doc.empty());
        // Parameters are provided by single sources, never by the definition as a whole. The
        // Providers test depends on this, as it reads only the Provides lists of sources.
        EXPECT_TRUE(d.Conditions.empty() && d.Provides.empty() && d.Labels.empty());
        bySystems[std::set<std::string>(d.SupportedOs.begin(), d.SupportedOs.end())]++;
        longest = std::max(longest, d.Name.size());
        if (!d.Urls.empty()) withUrls++;
        // rfind with position 0 can match only at the start, which makes it a prefix test that
        // does not search the rest of the name.
        if (d.Name.rfind("Windows", 0) == 0 || d.Name.rfind("Linux", 0) == 0 || d.Name.rfind("MacOS", 0) == 0)
            prefixed++;
        bool group = false, other = false;
        for (const auto& s : d.Sources) {
            // Each source carries the name of the definition that holds it, so renaming a
            // definition must change both.
            EXPECT_EQ(s.Parent, d.Name);
            EXPECT_TRUE(s.Conditions.empty());
            // Counts the sources that name systems of their own on top of those of their
            // definition.
            if (!s.SupportedOs.empty()) restrictedSources++;
            (s.Type == artifacts::ArtifactGroup ? group : other) = true;
        }
        // isGroup would return false for a mixed definition, and the group counts and the provider
        // check in DefaultSelection would then treat it as an ordinary one.
        EXPECT_FALSE(group && other) << "mixes group and other sources";
    }
    // These add up to 712 definitions, and because whole maps are compared, any other combination
    // of systems fails. Windows is named in 390 + 37 + 2 = 429 of them. A new definition changes
    // one of these counts and the expected name list together.
    std::map<std::set<std::string>, int> want = {{{"Windows"}, 390},       {{"Darwin"}, 163},
                                                 {{"Linux"}, 115},         {{"Windows", "Darwin", "Linux"}, 37},
                                                 {{"Darwin", "Linux"}, 5}, {{"Darwin", "Windows"}, 2}};
    EXPECT_EQ(bySystems, want);
    EXPECT_EQ(longest, 53u);
    EXPECT_EQ(withUrls, 23);
    // With 712 definitions in all, 63 have a name that starts with none of the three system
    // prefixes.
    EXPECT_EQ(prefixed, 649);
    EXPECT_EQ(restrictedSources, 106);
}

TEST(Catalogue, SourceTypes) {
    // The first map counts each source whatever its system; the second counts only those that
    // windowsSources lets through.
    std::map<std::string, int> whole, windows;
    for (const auto& d : defs()) {
        for (const auto& s : d.Sources) whole[s.Type]++;
        for (const Source* s : windowsSources(d)) windows[s->Type]++;
    }
    std::map<std::string, int> wantWhole = {
        {"FILE", 703},     {"COMMAND", 312}, {"ARTIFACT_GROUP", 80}, {"REGISTRY_VALUE", 78}, {"REGISTRY_KEY", 67},
        {"DIRECTORY", 60}, {"PATH", 12},     {"HOME_SCAN", 2},       {"PROCESS_MEMSCAN", 1}, {"VSS_FILE", 1}};
    // The registry counts, 78 and 67, are the same as in the whole catalogue, so each registry
    // source applies to Windows. The 184 commands are split up further in the WindowsCommands
    // test.
    std::map<std::string, int> wantWindows = {
        {"FILE", 420},     {"COMMAND", 184}, {"ARTIFACT_GROUP", 47}, {"REGISTRY_VALUE", 78}, {"REGISTRY_KEY", 67},
        {"DIRECTORY", 21}, {"PATH", 9},      {"HOME_SCAN", 1},       {"PROCESS_MEMSCAN", 1}, {"VSS_FILE", 1}};
    EXPECT_EQ(whole, wantWhole);
    EXPECT_EQ(windows, wantWindows);
}

TEST(Catalogue, GroupsAndBranches) {
    std::vector<std::pair<std::string, int>> groups;
    int windowsGroups = 0;
    for (const auto& d : defs()) {
        if (!isGroup(d)) continue;
        int members = 0;
        // Members are summed over all the sources of a group. For DefaultCollection1 that joins
        // the Windows, Linux and Darwin branches, and a name listed in two branches counts twice.
        for (const auto& s : d.Sources) members += static_cast<int>(s.Attributes.Names.size());
        groups.emplace_back(d.Name, members);
        if (forWindows(d.SupportedOs)) windowsGroups++;
    }
    EXPECT_EQ(groups, ex::kGroups);
    // This 47 is the number of Windows definitions that are groups. The 47 checked below for the
    // first branch is the number of names in that branch, so the two can change independently.
    EXPECT_EQ(windowsGroups, 47);

    // DefaultCollection1 has to stay the first definition and keep its branches in the order
    // Windows, Linux, Darwin. WindowsBranchMembers reads the Windows branch as source 0 of the
    // first definition without looking at its name.
    const auto& dc = defs().front();
    ASSERT_EQ(dc.Name, "DefaultCollection1");
    // An ASSERT rather than an EXPECT, since the lines below index three sources and must not run
    // when there are fewer.
    ASSERT_EQ(dc.Sources.size(), 3u);
    EXPECT_EQ(dc.Sources[0].SupportedOs, std::vector<std::string>{"Windows"});
    EXPECT_EQ(dc.Sources[0].Attributes.Names.size(), 47u);
    EXPECT_EQ(dc.Sources[1].SupportedOs, std::vector<std::string>{"Linux"});
    EXPECT_EQ(dc.Sources[1].Attributes.Names, ex::kLinuxBranch);
    EXPECT_EQ(dc.Sources[2].SupportedOs, std::vector<std::string>{"Darwin"});
    EXPECT_EQ(dc.Sources[2].Attributes.Names, ex::kDarwinBranch);
}

TEST(Catalogue, DefaultSelection) {
    const auto& cfg = assets::Config();
    // The built-in configuration names a single group, and the whole default selection comes from
    // expanding it.
    EXPECT_EQ(cfg.Artifacts, std::vector<std::string>{"DefaultCollection1"});
    EXPECT_FALSE(cfg.User);
    EXPECT_EQ(cfg.Case, "");
    EXPECT_EQ(cfg.OutputDir, "");
    EXPECT_EQ(cfg.VSSGenerations, 2);
    EXPECT_TRUE(assets::FS().empty());

    std::vector<std::string> sel = select(cfg.Artifacts);
    // The set serves only the lookup further down. The vector is what gets compared, so a changed
    // order or a definition selected twice still shows.
    std::set<std::string> seen(sel.begin(), sel.end());
    EXPECT_EQ(sel, ex::kDefaultSelection);
    // There is no ARTIFACT_GROUP entry because the selection holds the members of groups, not the
    // groups. The gaps to the Windows counts in SourceTypes are the sources of the providers left
    // outside: 184 - 180 = 4 commands, 78 - 65 = 13 registry values, 9 - 1 = 8 paths.
    std::map<std::string, int> want = {{"FILE", 420},        {"COMMAND", 180},       {"REGISTRY_VALUE", 65},
                                       {"REGISTRY_KEY", 65}, {"DIRECTORY", 21},      {"PATH", 1},
                                       {"HOME_SCAN", 1},     {"PROCESS_MEMSCAN", 1}, {"VSS_FILE", 1}};
    EXPECT_EQ(typeCounts(sel), want);

    // The Windows definitions outside the selection are the providers.
    std::set<std::string> outside;
    // Groups are skipped because expansion puts their members in their place, so they would all
    // look unselected.
    for (const auto& d : defs())
        if (forWindows(d.SupportedOs) && !isGroup(d) && !seen.count(d.Name)) outside.insert(d.Name);
    // Of the definitions in the Providers table, WindowsEnvironmentVariableSystemRoot and
    // WindowsRegistryProfiles are missing here because the default selection already contains
    // them.
    std::set<std::string> providers = {"WindowsEnvironmentVariableAllUsersProfile",
                                       "WindowsEnvironmentVariableProfilesDirectory",
                                       "WindowsRegistryProfileSIDs",
                                       "WindowsUserShellFoldersOfInterest",
                                       "WindowsDefaultPaths",
                                       "WindowsUserSIDDefaultKeys",
                                       "WindowsIISConfiguredPathCommands",
                                       "WindowsIIS6MetabasePaths",
                                       "WindowsHttpSysErrorLoggingDirRegistryValue",
                                       "WindowsEventLogPath",
                                       "WindowsFirewallLogPathRegistryValues",
                                       "WindowsPowerShellTranscriptPathRegistryValues",
                                       "WindowsDNSServerLogPathRegistryValue",
                                       "WindowsDHCPServerLogPathRegistryValue",
                                       "MSSQLErrorLogPathRegistryValues",
                                       "WindowsSCCMClientLogPathRegistryValue"};
    // Equality works both ways. A new Windows definition that no group reaches appears here as an
    // extra name, and a provider that enters the selection appears as a missing one. The numbers
    // agree: 429 Windows definitions less 47 groups and 16 providers leave 366 selected.
    EXPECT_EQ(outside, providers);
}

// Selects ever longer beginnings of the Windows branch and takes the growth at each step as the
// work of the newest member. A definition that several members reach is credited to the first of
// them in branch order.
TEST(Catalogue, WindowsBranchMembers) {
    using Counts = std::map<std::string, int>;
    // One row per branch member: adds is the number of definitions that were not selected before
    // it, and sources counts the Windows sources of those new definitions by type. One definition
    // can have many sources, as WindowsNetworkConnections does with 1 added definition and 12
    // sources.
    struct Member {
        std::string name;
        int adds;
        Counts sources;
    };
    // Rows follow the branch order, and the numbers depend on it. WindowsRunKeys and
    // WindowsServices add nothing because WindowsPersistence stands before them and brings both
    // in; moving a member can change the counts of several rows. The adds column sums to 366.
    const std::vector<Member> table = {
        {"ProcessMemoryScan", 1, {{"PROCESS_MEMSCAN", 1}}},
        {"WindowsNTFSMetadataFiles", 1, {{"FILE", 1}}},
        {"WindowsProgramExecution", 7, {{"FILE", 5}, {"REGISTRY_VALUE", 2}}},
        {"WindowsBAMDAMRegistryKeys", 1, {{"REGISTRY_KEY", 1}}},
        {"WindowsNetworkConnections", 1, {{"COMMAND", 11}, {"FILE", 1}}},
        {"WindowsProcessInformation", 1, {{"COMMAND", 4}}},
        {"WindowsLiveResponseVolatile", 4, {{"COMMAND", 7}}},
        {"FOR500", 29, {{"FILE", 27}, {"REGISTRY_KEY", 2}, {"REGISTRY_VALUE", 1}}},
        {"WindowsNTFSSecurityAndTxfMetadataFiles", 1, {{"FILE", 1}}},
        {"WindowsComputerName", 1, {{"REGISTRY_VALUE", 1}}},
        {"WindowsEventLogs", 7, {{"FILE", 7}}},
        {"WindowsHotfixes", 1, {{"REGISTRY_KEY", 1}}},
        {"WindowsNetworkInterfaceInformation", 1, {{"REGISTRY_KEY", 1}}},
        {"WindowsPersistence", 90, {{"REGISTRY_VALUE", 52}, {"REGISTRY_KEY", 32}, {"FILE", 6}, {"PATH", 1}}},
        {"WindowsRunKeys", 0, {}},
        {"WindowsServices", 0, {}},
        {"WindowsUninstallKeys", 1, {{"REGISTRY_KEY", 1}}},
        {"WindowsUSBInformation", 4, {{"REGISTRY_KEY", 3}, {"FILE", 1}}},
        {"WindowsSecurityInvestigation",
         9,
         {{"COMMAND", 26}, {"FILE", 19}, {"REGISTRY_KEY", 5}, {"REGISTRY_VALUE", 2}}},
        {"WindowsLiveResponse", 6, {{"COMMAND", 8}}},
        {"WindowsInsiderThreatInvestigation",
         6,
         {{"COMMAND", 57}, {"REGISTRY_KEY", 6}, {"REGISTRY_VALUE", 5}, {"FILE", 1}}},
        {"WindowsShadowITInvestigation", 7, {{"FILE", 42}, {"DIRECTORY", 2}, {"REGISTRY_VALUE", 1}}},
        {"WindowsThirdPartyAppArtifacts", 9, {{"FILE", 146}, {"DIRECTORY", 3}}},
        {"WindowsEnterpriseApps", 8, {{"FILE", 22}, {"DIRECTORY", 1}}},
        {"WindowsAIToolArtifacts", 25, {{"FILE", 29}, {"REGISTRY_KEY", 3}, {"COMMAND", 1}}},
        {"WindowsAICodingAgentArtifacts", 7, {{"FILE", 7}}},
        {"WindowsNodePackageArtifacts", 6, {{"FILE", 7}, {"COMMAND", 4}}},
        {"WindowsPythonPackageArtifacts", 6, {{"FILE", 5}, {"COMMAND", 2}, {"REGISTRY_KEY", 1}}},
        {"WindowsGitArtifacts", 5, {{"FILE", 4}, {"COMMAND", 2}}},
        {"WindowsJavaPackageArtifacts", 7, {{"COMMAND", 8}, {"FILE", 4}, {"REGISTRY_KEY", 1}, {"DIRECTORY", 1}}},
        {"WindowsChocoArtifacts", 5, {{"FILE", 4}, {"COMMAND", 2}}},
        {"WindowsGoPackageArtifacts", 4, {{"FILE", 3}, {"COMMAND", 2}, {"DIRECTORY", 1}}},
        {"WindowsRustPackageArtifacts", 4, {{"FILE", 3}, {"DIRECTORY", 2}, {"COMMAND", 1}}},
        {"WindowsRubyPackageArtifacts", 6, {{"FILE", 3}, {"COMMAND", 2}, {"DIRECTORY", 1}}},
        {"WindowsDotnetPackageArtifacts", 4, {{"DIRECTORY", 3}, {"FILE", 2}, {"COMMAND", 1}}},
        {"WindowsPerlPackages", 5, {{"FILE", 4}, {"COMMAND", 1}}},
        {"WindowsPhpPackageArtifacts", 9, {{"FILE", 5}, {"COMMAND", 4}, {"DIRECTORY", 2}}},
        {"HomeScanProjectFilesAndPackages", 1, {{"HOME_SCAN", 1}}},
        {"CredentialMetadata", 1, {{"FILE", 1}}},
        {"WindowsDFIRArtifacts",
         8,
         {{"COMMAND", 6}, {"FILE", 4}, {"REGISTRY_KEY", 2}, {"DIRECTORY", 1}, {"VSS_FILE", 1}}},
        {"CompromiseTraceArtifacts", 19, {{"FILE", 8}, {"COMMAND", 6}, {"REGISTRY_KEY", 5}, {"DIRECTORY", 3}}},
        {"WindowsActiveDirectory", 8, {{"COMMAND", 16}, {"FILE", 2}, {"REGISTRY_VALUE", 1}}},
        {"WindowsIISInvestigation", 10, {{"COMMAND", 8}, {"FILE", 7}}},
        {"WindowsIRArtifacts", 12, {{"FILE", 11}, {"DIRECTORY", 1}, {"REGISTRY_KEY", 1}, {"COMMAND", 1}}},
        {"WindowsMailClientArtifacts", 3, {{"FILE", 3}}},
        {"WindowsOSTriageArtifacts", 14, {{"FILE", 23}}},
        {"WindowsNTFSDataDriveMetadataFiles", 1, {{"FILE", 2}}},
    };
    const auto& branch = defs().front().Sources[0].Attributes.Names;
    // Must stop the test on a mismatch, because the loop indexes the branch by row number.
    ASSERT_EQ(branch.size(), table.size());
    std::vector<std::string> sel;
    for (size_t i = 0; i < table.size(); i++) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(branch[i], table[i].name);
        size_t before = sel.size();
        // The end iterator is exclusive, hence the + 1: at i = 0 the list holds one name, and at
        // the last row the whole branch.
        sel = select(std::vector<std::string>(branch.begin(), branch.begin() + static_cast<long>(i) + 1));
        // If the selection shrank, the start of the range below would lie beyond its end, so the
        // test has to stop here.
        ASSERT_GE(sel.size(), before);
        // Taking the tail as the new part assumes that a longer list of names leaves the earlier
        // results in place and appends to them.
        std::vector<std::string> added(sel.begin() + static_cast<long>(before), sel.end());
        EXPECT_EQ(static_cast<int>(added.size()), table[i].adds);
        EXPECT_EQ(typeCounts(added), table[i].sources);
    }
    // WindowsRunKeys and WindowsServices come where WindowsPersistence first reaches them.
    EXPECT_EQ(sel[84], "WindowsRunKeys");
    EXPECT_EQ(sel[125], "WindowsServices");
}

// Flattens each parameter provided by a Windows source into one row and compares the rows in
// catalogue order. Providers for other systems are gathered as plain strings. At the end each
// pattern, for any system, is compiled.
TEST(Catalogue, Providers) {
    // reads holds the keys or paths of the source and value the registry value names, each joined
    // with ";". For registry values the nth key belongs with the nth value name.
    struct Row {
        std::string param, definition, type, reads, value, regex;
    };
    const std::string PL = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    const std::string SF =
        "HKEY_USERS\\%%users.sid%%\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    // Four alternative paths in joined form. They start with a backslash and name no drive.
    const std::string SR = "\\Windows;\\WinNT;\\WINNT35;\\WTSRV";
    const std::string CV = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    const std::string MS = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\*\\MSSQLServer\\Parameters";
    // Takes what follows a word of letters and a tab: a line made of "abc", a tab and "C:\x"
    // yields "C:\x".
    const std::string IIS = "^[A-Za-z]+\\t(.+)$";
    // Order matters, and a parameter may appear more than once when several sources provide it.
    // The patterns cut the value out of what was read: "^(..)" turns "C:\Windows" into "C:", and
    // the SQL Server one turns "-eC:\Logs\ERRORLOG" into "C:\Logs", as its greedy group runs to
    // the last backslash.
    const std::vector<Row> want = {
        {"environ_allusersappdata", "WindowsEnvironmentVariableAllUsersProfile", "REGISTRY_VALUE", PL, "ProgramData",
         ""},
        {"environ_allusersprofilename", "WindowsEnvironmentVariableAllUsersProfile", "REGISTRY_VALUE", PL,
         "AllUsersProfile", ""},
        {"environ_allusersprofile", "WindowsEnvironmentVariableAllUsersProfile", "PATH",
         "%%environ_profilesdirectory%%\\%%environ_allusersprofilename%%", "", ""},
        {"environ_allusersappdata", "WindowsEnvironmentVariableAllUsersProfile", "PATH",
         "%%environ_allusersprofile%%\\Application Data", "", ""},
        {"environ_profilesdirectory", "WindowsEnvironmentVariableProfilesDirectory", "REGISTRY_VALUE", PL,
         "ProfilesDirectory", ""},
        {"environ_systemroot", "WindowsEnvironmentVariableSystemRoot", "PATH", SR, "", ""},
        {"environ_systemdrive", "WindowsEnvironmentVariableSystemRoot", "PATH", SR, "", "^(..)"},
        {"environ_systemroot", "WindowsEnvironmentVariableSystemRoot", "REGISTRY_VALUE", CV, "SystemRoot", ""},
        {"environ_systemdrive", "WindowsEnvironmentVariableSystemRoot", "REGISTRY_VALUE", CV, "SystemRoot", "^(..)"},
        {"users.sid", "WindowsRegistryProfileSIDs", "REGISTRY_KEY", PL + "\\*", "", "ProfileList\\\\(.+)$"},
        {"users.userprofile", "WindowsRegistryProfiles", "REGISTRY_VALUE", PL + "\\*", "ProfileImagePath", ""},
        {"users.username", "WindowsRegistryProfiles", "REGISTRY_VALUE", PL + "\\*", "ProfileImagePath", ".*\\\\(.+)"},
        {"users.appdata", "WindowsUserShellFoldersOfInterest", "REGISTRY_VALUE", SF, "AppData", ""},
        {"users.localappdata", "WindowsUserShellFoldersOfInterest", "REGISTRY_VALUE", SF, "Local AppData", ""},
        {"environ_profilesdirectory", "WindowsDefaultPaths", "PATH", "%%environ_systemdrive%%\\Users", "", ""},
        {"users.userprofile", "WindowsDefaultPaths", "PATH", "%%environ_profilesdirectory%%\\*;\\Users\\*", "", ""},
        {"users.username", "WindowsDefaultPaths", "PATH", "%%environ_profilesdirectory%%\\*;\\Users\\*", "",
         ".*\\\\(.+)"},
        {"users.appdata", "WindowsDefaultPaths", "PATH",
         "%%environ_profilesdirectory%%\\*\\AppData\\Roaming;\\Users\\*\\AppData\\Roaming", "", ""},
        {"users.localappdata", "WindowsDefaultPaths", "PATH",
         "%%environ_profilesdirectory%%\\*\\AppData\\Local;\\Users\\*\\AppData\\Local", "", ""},
        {"users.sid", "WindowsUserSIDDefaultKeys", "REGISTRY_KEY", "HKEY_USERS\\*", "", ".*\\\\(.+)"},
        {"iis_custom_dirs", "WindowsIISConfiguredPathCommands", "COMMAND", "", "", IIS},
        {"iis_site_scripts", "WindowsIISConfiguredPathCommands", "COMMAND", "stdin", "", IIS},
        {"iis_module_images", "WindowsIISConfiguredPathCommands", "COMMAND", "", "", IIS},
        {"iis_aspnet_temp_dirs", "WindowsIISConfiguredPathCommands", "COMMAND", "stdin", "", IIS},
        {"iis6_system_drive", "WindowsIIS6MetabasePaths", "PATH",
         "%%environ_systemroot%%\\System32\\inetsrv\\MetaBase.xml;%%environ_systemroot%%\\System32\\inetsrv\\MetaBase."
         "bin",
         "", "^(..)"},
        {"httpsys_error_log_dirs", "WindowsHttpSysErrorLoggingDirRegistryValue", "REGISTRY_VALUE",
         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters", "ErrorLoggingDir", ""},
        {"windows_event_logs", "WindowsEventLogPath", "PATH",
         "%%environ_systemroot%%\\System32\\config;%%environ_systemroot%%\\System32\\winevt\\Logs", "", ""},
        {"firewall_log_files", "WindowsFirewallLogPathRegistryValues", "REGISTRY_VALUE",
         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\*"
         "\\Logging;HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\*\\Logging",
         "LogFilePath;LogFilePath", ""},
        {"powershell_transcript_dirs", "WindowsPowerShellTranscriptPathRegistryValues", "REGISTRY_VALUE",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\PowerShell\\Transcription;HKEY_LOCAL_"
         "MACHINE\\SOFTWARE\\Policies\\Microsoft\\PowerShellCore\\Transcription;"
         "HKEY_USERS\\%%users.sid%%\\Software\\Policies\\Microsoft\\Windows\\PowerShell\\Transcription;HKEY_USERS\\%%"
         "users.sid%%\\Software\\Policies\\Microsoft\\PowerShellCore\\Transcription",
         "OutputDirectory;OutputDirectory;OutputDirectory;OutputDirectory", ""},
        {"powershell_user_documents", "WindowsPowerShellTranscriptPathRegistryValues", "REGISTRY_VALUE", SF, "Personal",
         ""},
        {"dns_debug_log_files", "WindowsDNSServerLogPathRegistryValue", "REGISTRY_VALUE",
         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\DNS\\Parameters", "LogFilePath", ""},
        {"dhcp_audit_log_dirs", "WindowsDHCPServerLogPathRegistryValue", "REGISTRY_VALUE",
         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Parameters", "DhcpLogFilePath", ""},
        {"mssql_errorlog_dirs", "MSSQLErrorLogPathRegistryValues", "REGISTRY_VALUE", MS + ";" + MS + ";" + MS,
         "SQLArg0;SQLArg1;SQLArg2", "^-e(.+)\\\\[^\\\\]+$"},
        {"sccm_log_dirs", "WindowsSCCMClientLogPathRegistryValue", "REGISTRY_VALUE",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\CCM\\Logging\\@Global", "LogDirectory", ""},
    };
    // The separator is left out while the result is still empty, so {"a", "b"} gives "a;b" and an
    // empty list gives an empty string. A leading empty element leaves no trace, whereas a
    // trailing one leaves a final ";".
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ";") + x;
        return s;
    };
    std::vector<Row> got;
    std::vector<std::string> others;
    for (const auto& d : defs()) {
        for (const auto& s : d.Sources) {
            for (const auto& p : s.Provides) {
                // Both the definition and the source must apply to Windows. Whatever fails this
                // lands in others, so no provider escapes both comparisons.
                if (!windowsSources(d).empty() && forWindows(s.SupportedOs) && forWindows(d.SupportedOs)) {
                    Row r{p.Key, d.Name, s.Type, "", "", p.Regex};
                    if (s.Type == artifacts::RegistryValue) {
                        std::vector<std::string> keys, values;
                        // Keys and value names are collected in step. A key read for several
                        // values is therefore repeated, as the SQL Server key is for SQLArg0 to
                        // SQLArg2.
                        for (const auto& kv : s.Attributes.KeyValuePairs) {
                            keys.push_back(kv.Key);
                            values.push_back(kv.Value);
                        }
                        r.reads = join(keys);
                        r.value = join(values);
                    } else if (s.Type == artifacts::RegistryKey) {
                        r.reads = join(s.Attributes.Keys);
                    } else if (s.Type == artifacts::Path) {
                        r.reads = join(s.Attributes.Paths);
                    } else if (s.Type == artifacts::Command) {
                        // Only the way the script is delivered goes into the row, not its text. An
                        // empty reads means the script stands in the arguments.
                        r.reads = s.Attributes.Stdin.empty() ? "" : "stdin";
                        EXPECT_EQ(s.Attributes.Cmd, "powershell.exe");
                    }
                    got.push_back(r);
                } else {
                    // The space before the pattern is written even when there is no pattern, which
                    // is why some of the expected strings below end in a space.
                    others.push_back(p.Key + " " + s.Type + " " + join(s.Attributes.Paths) + " " + p.Regex);
                }
            }
        }
    }
    // Stops on a difference in length, since the loop indexes both lists with the same counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].param + " " + want[i].definition);
        EXPECT_EQ(got[i].param, want[i].param);
        EXPECT_EQ(got[i].definition, want[i].definition);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].reads, want[i].reads);
        EXPECT_EQ(got[i].value, want[i].value);
        EXPECT_EQ(got[i].regex, want[i].regex);
    }
    // The passwd pattern takes the text between the last two colons: its first ".*" is greedy, so
    // "x:x:1000:1000::/home/x:/bin/sh" yields "/home/x".
    std::vector<std::string> wantOthers = {"users.homedir FILE /etc/passwd .*:(.*?):.*", "users.homedir PATH /home/* ",
                                           "users.homedir PATH /Users/* ^(/Users/[^./][^/]*)$",
                                           "users.homedir PATH /private/var/root;/var/root "};
    EXPECT_EQ(others, wantOthers);
    // Every provider pattern compiles and has the group that yields the value.
    for (const auto& d : defs())
        for (const auto& s : d.Sources)
            for (const auto& p : s.Provides) {
                // Some providers have no pattern, so there is nothing to compile for them.
                if (p.Regex.empty()) continue;
                Regex re;
                // Compiled with the project's own Regex, not std::regex, whose syntax and limits
                // can differ. The test stops on failure, because the group count below needs a
                // compiled pattern.
                ASSERT_TRUE(Regex::compile(p.Regex, re).ok()) << p.Regex;
                // Exactly one group is required, so there is no doubt which part of a match is the
                // value. A pattern that needs brackets only for grouping has to use a
                // non-capturing form.
                EXPECT_EQ(re.numSubexp(), 1) << p.Regex;
            }
}

// Walks all Windows command sources, checks the PowerShell ones by the text of their arguments and
// scripts, and compares the other programs by their exact arguments. The script checks only look
// for given pieces of text and run nothing, so rewording a script can fail them.
TEST(Catalogue, WindowsCommands) {
    std::map<std::string, std::vector<std::vector<std::string>>> programs;
    std::map<std::string, int> cim;
    std::vector<std::tuple<std::string, std::string, int64_t>> timeouts;
    int stdinFed = 0, powershellCommand = 0;
    std::vector<std::string> secrets;
    for (const auto& d : defs()) {
        for (const Source* s : windowsSources(d)) {
            if (s->Type != artifacts::Command) continue;
            const auto& a = s->Attributes;
            SCOPED_TRACE(d.Name);
            if (!a.CIM.empty()) cim[a.CIM]++;
            // A zero timeout means that none is set, so the list below holds only commands that
            // set their own.
            if (a.Timeout) timeouts.emplace_back(d.Name, a.Cmd, a.Timeout);
            if (!a.Secret.empty()) secrets.push_back(d.Name);
            if (a.Cmd == "powershell.exe") {
                // A script arrives in one of two ways: on standard input, with a small loader as
                // the fifth argument, or directly as the third argument after -Command.
                if (!a.Stdin.empty()) {
                    stdinFed++;
                    // Stops on a wrong count, because the loader is read as a.Args[4] below. The
                    // other branch does the same for a.Args[2].
                    ASSERT_EQ(a.Args.size(), 5u);
                    EXPECT_EQ(std::vector<std::string>(a.Args.begin(), a.Args.begin() + 4),
                              (std::vector<std::string>{"-NoProfile", "-InputFormat", "None", "-Command"}));
                    // The loader checks the byte count, decodes strictly and reports with one line.
                    EXPECT_NE(a.Args[4].find("$env:WL_STDIN_BYTES"), std::string::npos);
                    // The second argument of UTF8Encoding makes decoding throw on invalid bytes
                    // instead of putting replacement characters into the script; the first turns
                    // off the byte order mark.
                    EXPECT_NE(a.Args[4].find("UTF8Encoding($false,$true)"), std::string::npos);
                    EXPECT_NE(a.Args[4].find("'wrackline: "), std::string::npos);
                    // Makes a failed last command end the process with code 1, so the failure can
                    // be seen from outside.
                    EXPECT_NE(a.Args[4].find("if(-not $?){exit 1}"), std::string::npos);
                } else {
                    powershellCommand++;
                    ASSERT_EQ(a.Args.size(), 3u);
                    EXPECT_EQ(a.Args[0], "-NoProfile");
                    EXPECT_EQ(a.Args[1], "-Command");
                }
                // From here on the checks treat both ways of delivery alike. For a script fed on
                // standard input the loader itself is not part of the text examined.
                const std::string& script = a.Stdin.empty() ? a.Args[2] : a.Stdin;
                // A script marked optional has to mention WL_CIM, the setting by which it can
                // choose between CIM and another way. Scripts marked required are not held to
                // this.
                if (a.CIM == "optional") {
                    EXPECT_NE(script.find("WL_CIM"), std::string::npos);
                }
                // Any script that walks a tree must also refer to both lists of places that may
                // only be listed, and to the recall mask. 0x440000 combines the two bits 0x400000
                // and 0x040000.
                if (script.find("Get-WlTree") != std::string::npos) {
                    EXPECT_NE(script.find("WL_LIST_ONLY_DRIVES"), std::string::npos);
                    EXPECT_NE(script.find("WL_LIST_ONLY_VOLUMES"), std::string::npos);
                    EXPECT_NE(script.find("0x440000"), std::string::npos);
                    // A walk whose files are opened checks each file's recall bits first.
                    if (script.find("OpenRead(") != std::string::npos) {
                        // The searched text joins the mask test to the start of its "# not read"
                        // message, so a script that mentions the mask but does something else on a
                        // hit still fails.
                        EXPECT_NE(script.find("-band 0x440000) -ne 0){'# not read: '"), std::string::npos);
                    }
                }
                // A denied CIM runs the older fallback, never nothing: the CIM test
                // is part of the condition whose else branch is the fallback.
                EXPECT_EQ(script.find("SilentlyContinue){if(Test-WlCim"), std::string::npos);
                // A script containing one of these texts must also name LanmanServer, the Windows
                // Server service. The match is case-sensitive and finds the text anywhere in the
                // script, even in a comment.
                for (const char* starts :
                     {"systeminfo", "gpresult", "Get-SmbShare", "Win32_OperatingSystem", "net.exe session"})
                    if (script.find(starts) != std::string::npos) {
                        EXPECT_NE(script.find("LanmanServer"), std::string::npos) << starts;
                    }
                // A script that contains klist must also carry the redaction notice.
                if (script.find("klist") != std::string::npos) {
                    EXPECT_NE(script.find("redacted by the collector"), std::string::npos);
                }
            } else {
                // Each use of another program adds one argument list, so a program run twice has
                // two entries.
                programs[a.Cmd].push_back(a.Args);
            }
        }
    }
    // 164 + 5 PowerShell commands and the 15 runs of other programs listed below make up the 184
    // Windows commands of SourceTypes. A new command has to be added in both tests.
    EXPECT_EQ(powershellCommand, 164);
    EXPECT_EQ(stdinFed, 5);
    // Commands without a CIM setting are not counted, so the map covers 52 of the 184.
    EXPECT_EQ(cim, (std::map<std::string, int>{{"required", 38}, {"optional", 14}}));
    EXPECT_EQ(secrets, std::vector<std::string>{"WindowsBitLockerRecoveryKeys"});
    using A = std::vector<std::vector<std::string>>;
    // The quser.exe entry holds one empty argument list, which means one run without arguments,
    // not an absent command.
    std::map<std::string, A> wantPrograms = {
        {"netsh.exe", A{{"interface", "portproxy", "show", "all"},
                        {"wlan", "show", "profiles"},
                        {"http", "show", "servicestate", "view=requestq", "verbose=yes"},
                        {"http", "show", "urlacl"},
                        {"http", "show", "sslcert"},
                        {"winsock", "show", "catalog"}}},
        {"nbtstat.exe", A{{"-c"}, {"-S"}}},
        {"fltmc.exe", A{{"filters"}}},
        {"dsregcmd.exe", A{{"/status"}}},
        {"qwinsta.exe", A{{"/counter"}}},
        {"quser.exe", A{{}}},
        {"route.exe", A{{"print"}}},
        {"net.exe", A{{"accounts"}}},
        {"auditpol.exe", A{{"/get", "/category:*"}}},
    };
    // Both sides are sorted within each program, so moving a command in the catalogue does not
    // matter here, while the order of the arguments within one command still does.
    for (auto& [k, v] : wantPrograms) std::sort(v.begin(), v.end());
    for (auto& [k, v] : programs) std::sort(v.begin(), v.end());
    EXPECT_EQ(programs, wantPrograms);
    // A multiset keeps duplicates. WindowsADDCDirectoryListing has two commands with the same
    // timeout, and a plain set would not notice if one of them lost it.
    std::multiset<std::tuple<std::string, std::string, int64_t>> gotT(timeouts.begin(), timeouts.end());
    std::multiset<std::tuple<std::string, std::string, int64_t>> wantT = {
        {"WindowsADDCDirectoryListing", "powershell.exe", 1800},
        {"WindowsADDCDirectoryListing", "powershell.exe", 1800},
        {"WindowsDriverInventory", "powershell.exe", 900},
        {"WindowsIISConfiguredPathCommands", "powershell.exe", 1800},
        {"WindowsIISWebRootInventory", "powershell.exe", 1800},
        {"WindowsIISWebRootInventory", "powershell.exe", 1800},
        {"WindowsAspNetTemporaryFiles", "powershell.exe", 900},
        {"WindowsEntraIDDeviceState", "dsregcmd.exe", 120},
        {"WindowsProcessModules", "powershell.exe", 600},
        {"WindowsDockerContainers", "powershell.exe", 120},
        {"WindowsAccountPolicy", "powershell.exe", 60},
        {"WindowsWMIProviders", "powershell.exe", 300},
        {"WindowsSystemInfoCommand", "powershell.exe", 180}};
    EXPECT_EQ(gotT, wantT);
    // The process-module listing hands the 32-bit process ids over itself.
    for (const auto& s : def("WindowsProcessModules").Sources)
        EXPECT_NE(s.Attributes.Args.back().find("WL_WOW64_PIDS"), std::string::npos);
}

// Checks how the paths and registry keys of Windows sources are written and counts them by first
// parameter, recursion depth and hive. The counts are exact, so any path or key added to the
// catalogue is likely to need a change here.
TEST(Catalogue, WindowsPathsAndKeys) {
    int separated = 0, streams = 0, fromRoot = 0;
    std::map<std::string, int> firstParam, separatedByType;
    // Recursive globs by depth; 0 stands for "**" without a depth.
    std::map<int, int> globDepths;
    int hklmKeys = 0, perUserKeys = 0, otherUserKeys = 0;
    // Matches a parameter only at the very start of a path and captures its name without the
    // percent signs: "%%users.appdata%%\x" gives "users.appdata".
    std::regex param("^%%([a-z0-9_.]+)%%");
    for (const auto& d : defs()) {
        for (const Source* s : windowsSources(d)) {
            const auto& a = s->Attributes;
            SCOPED_TRACE(d.Name + " " + s->Type);
            if (!a.Paths.empty()) {
                EXPECT_EQ(a.Separator, "\\");
                // Counts sources that have paths, not the paths themselves; the stream, root and
                // parameter counters below count paths.
                separated++;
                separatedByType[s->Type]++;
            }
            for (const auto& p : a.Paths) {
                SCOPED_TRACE(p);
                EXPECT_EQ(p.find('/'), std::string::npos);
                std::smatch m;
                if (std::regex_search(p, m, param)) {
                    firstParam[m[1]]++;
                } else {
                    // A path that begins with no parameter has to begin at the root of a drive, as
                    // in "\Users\*", with no drive letter written out.
                    EXPECT_EQ(p[0], '\\');
                    fromRoot++;
                }
                // Elements: no empty, "." or ".." element; a stream only on the last one.
                std::vector<std::string> elems;
                size_t start = 0;
                // Runs one step past the last character so that the final element is stored too:
                // "\Users\*" gives "", "Users" and "*". A trailing backslash leaves an empty last
                // element, which fails below. At least one element is always stored, so
                // elems.back() is valid.
                for (size_t i = 0; i <= p.size(); i++)
                    if (i == p.size() || p[i] == '\\') {
                        elems.push_back(p.substr(start, i - start));
                        start = i + 1;
                    }
                for (size_t i = 0; i < elems.size(); i++) {
                    // A leading backslash makes the first element empty, and only there is that
                    // allowed.
                    if (i == 0 && elems[i].empty()) continue;
                    EXPECT_FALSE(elems[i].empty() || elems[i] == "." || elems[i] == "..");
                    if (i + 1 < elems.size()) {
                        EXPECT_EQ(elems[i].find(':'), std::string::npos);
                    }
                }
                if (elems.back().find(':') != std::string::npos) streams++;
                // With its parameters answered, the path is a source path on the listed drives.
                std::string resolved = std::regex_replace(p, std::regex("%%[a-z0-9_.]+%%"), "C:\\\\Users\\\\x");
                std::replace(resolved.begin(), resolved.end(), '\\', '/');
                std::vector<std::string> forensic;
                EXPECT_TRUE(artifacts::toForensicPath(resolved, {"C", "D"}, forensic).ok()) << resolved;
                // Tested apart from the status, because a conversion that succeeds with an empty
                // result would leave the source with nothing to collect.
                EXPECT_FALSE(forensic.empty()) << resolved;
                // Reads the digits straight after "**" as the depth. In "\Users\**5\x" the stars
                // are at 7, e stops at 10 and the depth is 5. Without digits e stays at ds + 2 and
                // the path is filed under 0, which also keeps stoi from being given an empty
                // string.
                auto ds = p.find("**");
                if (ds != std::string::npos) {
                    size_t e = ds + 2;
                    while (e < p.size() && isdigit(static_cast<unsigned char>(p[e]))) e++;
                    EXPECT_TRUE(e == p.size() || p[e] == '\\') << "** must be a whole element";
                    globDepths[e == ds + 2 ? 0 : std::stoi(p.substr(ds + 2, e - ds - 2))]++;
                    // The search starts after the digits, so the element just read is not found
                    // again.
                    EXPECT_EQ(p.find("**", e), std::string::npos) << "one recursive element per path";
                }
            }
            // A copy, because the keys of the key/value pairs are appended to it. A source that
            // reads several values under one key therefore counts that key once per value.
            std::vector<std::string> keys = a.Keys;
            for (const auto& kv : a.KeyValuePairs) keys.push_back(kv.Key);
            for (const auto& k : keys) {
                // The per-user prefix must be tested before the plain "HKEY_USERS\", which matches
                // the same keys and would otherwise take them all. A key of any other hive is not
                // counted here but fails the checks that follow.
                if (k.rfind("HKEY_LOCAL_MACHINE\\", 0) == 0)
                    hklmKeys++;
                else if (k.rfind("HKEY_USERS\\%%users.sid%%\\", 0) == 0)
                    perUserKeys++;
                else if (k.rfind("HKEY_USERS\\", 0) == 0)
                    otherUserKeys++;
            }
            for (const auto& k : a.Keys)
                EXPECT_TRUE(k.rfind("HKEY_LOCAL_MACHINE\\", 0) == 0 || k.rfind("HKEY_USERS\\", 0) == 0) << k;
            for (const auto& kv : a.KeyValuePairs)
                EXPECT_TRUE(kv.Key.rfind("HKEY_LOCAL_MACHINE\\", 0) == 0 || kv.Key.rfind("HKEY_USERS\\", 0) == 0)
                    << kv.Key;
            // Covers the Keys lists only. For key/value pairs the same rule follows from the
            // totals below, where the one key outside the per-user form is the "HKEY_USERS\*" of a
            // Keys list.
            for (const auto& k : a.Keys)
                if (k.rfind("HKEY_USERS\\", 0) == 0 && k != "HKEY_USERS\\*") {
                    EXPECT_EQ(k.rfind("HKEY_USERS\\%%users.sid%%\\", 0), 0u) << k;
                }
        }
    }
    // The sum of the five types below, 420 + 21 + 9 + 1 + 1.
    EXPECT_EQ(separated, 452);
    EXPECT_EQ(separatedByType, (std::map<std::string, int>{
                                   {"FILE", 420}, {"DIRECTORY", 21}, {"PATH", 9}, {"HOME_SCAN", 1}, {"VSS_FILE", 1}}));
    EXPECT_EQ(streams, 18);
    EXPECT_EQ(fromRoot, 9);
    // The parameter that begins each Windows path. Apart from these, only the
    // parameters of the knowledge-base providers and of the IIS and log-directory
    // providers begin a path.
    const std::vector<std::pair<std::string, int>> leading = {
        {"users.localappdata", 577},  {"users.appdata", 361},           {"users.userprofile", 283},
        {"environ_systemdrive", 270}, {"environ_allusersappdata", 211}, {"environ_systemroot", 172},
        {"windows_event_logs", 36},   {"ntfs_data_drives", 3},
    };
    // Looking up a missing name creates it with a count of 0, which then differs from the expected
    // number. It stays harmless in the later loop, since each name created here is a listed one.
    for (const auto& [name, want] : leading) EXPECT_EQ(firstParam[name], want) << name;
    // These are allowed but not counted, so a path may be added under one of them without a change
    // here.
    const std::set<std::string> otherLeading = {
        "environ_profilesdirectory",  "environ_allusersprofile",   "iis_custom_dirs",
        "iis_site_scripts",           "iis_module_images",         "iis_aspnet_temp_dirs",
        "iis6_system_drive",          "httpsys_error_log_dirs",    "firewall_log_files",
        "powershell_transcript_dirs", "powershell_user_documents", "dns_debug_log_files",
        "dhcp_audit_log_dirs",        "mssql_errorlog_dirs",       "sccm_log_dirs"};
    // The reverse of the loop above: that one checks the listed counts, this one rejects a first
    // parameter that is in neither list, such as a misspelt name.
    for (const auto& [name, n] : firstParam) {
        bool listed = std::any_of(leading.begin(), leading.end(), [&](const auto& l) { return l.first == name; });
        EXPECT_TRUE(listed || otherLeading.count(name)) << name << " begins " << n << " paths";
    }
    // The numbers add up to 579 paths with a recursive element, 30 of which give no depth.
    EXPECT_EQ(globDepths,
              (std::map<int, int>{
                  {64, 192}, {5, 188}, {2, 50}, {4, 50}, {3, 28}, {10, 16}, {6, 12}, {12, 11}, {8, 2}, {0, 30}}));
    // Registry keys (of REGISTRY_KEY sources and of key/value pairs) by hive; the
    // user hives are reached per user, except the provider that lists the SIDs.
    EXPECT_EQ(hklmKeys, 288);
    // Together with the next check this fixes the per-user keys at 169.
    EXPECT_EQ(perUserKeys + otherUserKeys, 170);
    EXPECT_EQ(otherUserKeys, 1);
    EXPECT_EQ(def("WindowsUserSIDDefaultKeys").Sources.at(0).Attributes.Keys,
              std::vector<std::string>{"HKEY_USERS\\*"});
    // users.homedir has no Windows provider, so no Windows path may use it.
    EXPECT_EQ(firstParam.count("users.homedir"), 0u);
    // Linux and Darwin paths are written with slashes and no separator.
    for (const auto& d : defs())
        for (const auto& s : d.Sources)
            if (!forWindows(s.SupportedOs) || !forWindows(d.SupportedOs))
                for (const auto& p : s.Attributes.Paths) {
                    EXPECT_TRUE(s.Attributes.Separator.empty()) << d.Name;
                    EXPECT_TRUE(p[0] == '/' || p.rfind("%%users.homedir%%", 0) == 0) << d.Name << " " << p;
                }
}

// Checks which sources may carry caps, counts how many do, and compares a few definitions in full.
// Zero stands for no cap throughout.
TEST(Catalogue, SizeCaps) {
    int maxSize = 0, maxTotal = 0, fill = 0, skip = 0;
    std::map<int64_t, int> sizes, totals;
    const int64_t MB = 1 << 20, GB = int64_t(1) << 30;
    std::map<std::pair<std::string, int>, std::tuple<int64_t, int64_t, bool, bool>> rows;
    for (const auto& d : defs()) {
        // Numbers only the Windows FILE sources of a definition, because i moves on where a row is
        // stored. An index in the table below can therefore be lower than the position in
        // d.Sources when sources of another kind or system come first.
        int i = 0;
        for (const auto& s : d.Sources) {
            const auto& a = s.Attributes;
            if (s.Type != artifacts::File) {
                // Only FILE sources may have caps or the two flags; set on any other type they
                // fail here.
                EXPECT_TRUE(a.MaxSize == 0 && a.MaxTotal == 0 && !a.MaxTotalFill && !a.SkipCopied) << d.Name;
                continue;
            }
            bool win = forWindows(d.SupportedOs) && forWindows(s.SupportedOs);
            if (!win) {
                EXPECT_TRUE(a.MaxSize == 0 && a.MaxTotal == 0) << d.Name;
                continue;
            }
            // The comma joins both steps under the one if: the source is counted, and its cap is
            // tallied by size.
            if (a.MaxSize) maxSize++, sizes[a.MaxSize]++;
            if (a.MaxTotal) maxTotal++, totals[a.MaxTotal]++;
            if (a.MaxTotalFill) fill++;
            if (a.SkipCopied) skip++;
            // Filling up to a total needs a total, so the flag without MaxTotal fails.
            if (a.MaxTotalFill) {
                EXPECT_NE(a.MaxTotal, 0) << d.Name;
            }
            rows[{d.Name, i++}] = {a.MaxSize, a.MaxTotal, a.MaxTotalFill, a.SkipCopied};
        }
    }
    // Measured against the 420 Windows FILE sources: 89 limit the size of a file and 197 the
    // total.
    EXPECT_EQ(maxSize, 89);
    EXPECT_EQ(maxTotal, 197);
    EXPECT_EQ(fill, 63);
    EXPECT_EQ(skip, 4);
    // Only the frequent sizes are listed. These five cover 82 of the 89 sources, so a changed rare
    // size shows here only if it moves to or from a listed one.
    EXPECT_EQ(sizes[2 * MB], 41);
    EXPECT_EQ(sizes[4 * MB], 18);
    EXPECT_EQ(sizes[32 * MB], 10);
    EXPECT_EQ(sizes[64 * MB], 8);
    EXPECT_EQ(sizes[256 * MB], 5);
    // These four cover 182 of the 197 totals; the rest have other values.
    EXPECT_EQ(totals[16 * MB], 100);
    EXPECT_EQ(totals[64 * MB], 29);
    EXPECT_EQ(totals[32 * MB], 27);
    EXPECT_EQ(totals[8 * MB], 26);
    using R = std::tuple<int64_t, int64_t, bool, bool>;
    // Each row gives MaxSize, MaxTotal, MaxTotalFill and SkipCopied, in that order. The four rows
    // with the last flag set are all the sources that have it, which agrees with the count of 4
    // above.
    const std::vector<std::pair<std::pair<std::string, int>, R>> telling = {
        {{"WindowsEventLogAllFiles", 0}, R{256 * MB, GB, true, true}},
        {{"WindowsEventLogAllFiles", 1}, R{0, GB, false, false}},
        {{"WindowsDefenderSupportFiles", 0}, R{64 * MB, 64 * MB, false, true}},
        {{"WindowsDefenderSupportFiles", 1}, R{256 * MB, 256 * MB, false, false}},
        {{"WindowsOneDriveArtifacts", 0}, R{32 * MB, 64 * MB, false, true}},
        {{"WindowsOneDriveArtifacts", 1}, R{4 * MB, 32 * MB, true, true}},
        {{"WindowsUserAccessLoggingFiles", 0}, R{GB, GB, false, false}},
        {{"MSSQLErrorLogFiles", 0}, R{GB, GB, false, false}},
        {{"WindowsDNSServerFiles", 0}, R{512 * MB, 512 * MB, false, false}},
        {{"WindowsDHCPServerFiles", 0}, R{256 * MB, 256 * MB, false, false}},
        {{"WindowsSCCMClientLogFiles", 0}, R{32 * MB, 512 * MB, false, false}},
        {{"RMMAgentFiles", 1}, R{256 * MB, 512 * MB, false, false}},
        {{"WindowsNTFSDataDriveMetadataFiles", 0}, R{256 * MB, 0, false, false}},
    };
    for (const auto& [key, want] : telling) {
        SCOPED_TRACE(key.first);
        // A key that does not exist yields a row of zeros. Each expected row has at least one cap
        // that is not zero, so a renamed definition or a missing source fails here instead of
        // passing unnoticed.
        EXPECT_EQ(rows[key], want);
    }
}
