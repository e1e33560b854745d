// Artifact definitions: named, documented lists of sources (files,
// directories, registry keys and values, commands, WMI queries, groups of
// other artifacts and a few special kinds). The built-in catalogue is
// authored as YAML under assets/ and turned into these values when the
// program is built (tools/catgen); the program itself reads no YAML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/jsonout.h"

namespace wl::artifacts {

// Source types: compare `Source::Type` with these, never with spelled-out
// strings.
inline constexpr std::string_view ArtifactGroup = "ARTIFACT_GROUP";
inline constexpr std::string_view Command = "COMMAND";
inline constexpr std::string_view Directory = "DIRECTORY";
inline constexpr std::string_view File = "FILE";
inline constexpr std::string_view Path = "PATH";
inline constexpr std::string_view RegistryKey = "REGISTRY_KEY";
inline constexpr std::string_view RegistryValue = "REGISTRY_VALUE";
inline constexpr std::string_view Wmi = "WMI";
inline constexpr std::string_view HomeScan = "HOME_SCAN";
inline constexpr std::string_view MemScan = "PROCESS_MEMSCAN";
inline constexpr std::string_view VSSFile = "VSS_FILE";

// A count of bytes, used for size caps.
struct ByteSize {
    int64_t bytes = 0;

    constexpr ByteSize() = default;
    constexpr ByteSize(int64_t b) : bytes(b) {}  // NOLINT: a size is a number
    constexpr operator int64_t() const { return bytes; }

    // "3 GB", "2 KB", "1536 bytes", "0 bytes": the largest unit that
    // divides the size exactly, else bytes.
    std::string String() const;
};

// Parses "512", "2048B", "10MB", " 10 mb ", "1GB" (units of 1024). Fails
// with "invalid byte size %q: want a number of bytes or <n>KB / <n>MB /
// <n>GB" for anything else (fractions, other units, negative numbers) and
// with "invalid byte size %q: too large" when the bytes overflow 64 bits.
Error ParseByteSize(std::string_view s, ByteSize& out);

struct KeyValuePair {
    std::string Key;    // registry key pattern
    std::string Value;  // value name
};

// A knowledge-base parameter that a source yields.
struct Provide {
    std::string Key;     // parameter name, e.g. users.homedir
    std::string Regex;   // its first capture group gives the values; empty: the whole text
    std::string WMIKey;  // the property taken from each WMI result row
};

// The parameters of a source; which ones matter depends on the type.
struct Attributes {
    std::vector<std::string> Names;            // ARTIFACT_GROUP: member artifacts, in order
    std::vector<std::string> Paths;            // FILE, DIRECTORY, PATH, HOME_SCAN, VSS_FILE: path patterns
    std::string Separator;                     // "\" : the paths are written with backslashes
    std::string Cmd;                           // COMMAND: program to run
    std::vector<std::string> Args;             // COMMAND: its arguments
    std::vector<std::string> Keys;             // REGISTRY_KEY: key patterns
    std::string Query;                         // WMI: the query
    std::string BaseObject;                    // WMI: the namespace
    std::vector<KeyValuePair> KeyValuePairs;   // REGISTRY_VALUE
    int64_t Timeout = 0;                       // COMMAND: seconds; 0 is the default
    std::string CIM;                           // COMMAND: "required", "optional" or empty
    ByteSize MaxSize;                          // FILE, DIRECTORY: largest single file; 0: no cap
    ByteSize MaxTotal;                         // FILE, DIRECTORY: largest total; 0: no cap
    bool MaxTotalFill = false;                 // withhold what does not fit, go on with smaller files
    bool SkipCopied = false;                   // record files copied earlier in the run as duplicates
    std::string Secret;                        // COMMAND: what secrets the output holds
    std::string Stdin;                         // COMMAND: standard input
    std::vector<std::string> CmdAlternatives;  // COMMAND: programs to try when Cmd is missing
};

struct Source {
    std::string Parent;  // name of the artifact that contains the source
    std::string Type;    // one of the source types above
    artifacts::Attributes Attributes;
    std::vector<std::string> Conditions;   // carried, not evaluated
    std::vector<std::string> SupportedOs;  // empty: every system
    std::vector<Provide> Provides;
};

struct ArtifactDefinition {
    std::string Name;
    std::string Doc;
    std::vector<Source> Sources;
    std::vector<std::string> Conditions;  // carried, not evaluated
    std::vector<std::string> Provides;    // carried; the sources' provides are used
    std::vector<std::string> Labels;
    std::vector<std::string> SupportedOs;  // empty: every system
    std::vector<std::string> Urls;
};

// The JSON form of definitions, as recorded in the archive: the field names
// as keys, every field in order, an empty list as null, an absent string as
// "", sizes as integers.
OrderedJson toJson(const KeyValuePair& kv);
OrderedJson toJson(const Provide& p);
OrderedJson toJson(const Attributes& a);
OrderedJson toJson(const Source& s);
OrderedJson toJson(const ArtifactDefinition& d);
OrderedJson toJson(const std::vector<ArtifactDefinition>& defs);

}  // namespace wl::artifacts
