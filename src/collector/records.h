// The JSON records written for every item: files, directories, registry keys
// and commands (or WMI queries). Keys come in field order; keys marked
// "omit empty" are left out when empty (empty text, zero, false, empty list
// or map).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/jsonout.h"

namespace wl::collector {

// A new random (version 4) UUID in canonical form.
std::string newUUID();

struct File {
    std::string ID;
    std::string Artifact;
    std::string Type;
    Json Hashes = Json::object();  // "MD5", "SHA-1", "SHA-256"
    double Size = 0;
    std::string Name;
    std::string Ctime, Mtime, Atime;
    Json Origin = Json::object();  // "path", "link_path", "link_target"
    std::string ExportPath;
    std::vector<std::string> Errors;
    Json Attributes = Json::object();

    File& AddError(const std::string& message);
    OrderedJson toJSON() const;
};

struct Directory {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Path;
    std::string Ctime, Mtime, Atime;
    std::vector<std::string> Errors;

    Directory& AddError(const std::string& message);
    OrderedJson toJSON() const;
};

struct RegistryValue {
    std::string Name;
    std::string Data;
    std::string DataType;
    std::vector<std::string> Errors;

    RegistryValue& AddError(const std::string& message);
    OrderedJson toJSON() const;
};

struct RegistryKey {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Key;
    std::vector<RegistryValue> Values;
    std::string ModifiedTime;
    std::vector<std::string> Errors;

    RegistryKey& AddError(const std::string& message);
    OrderedJson toJSON() const;
};

struct Process {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Name;
    std::string CreatedTime;
    std::string Cwd;
    std::string CommandLine;
    std::string StdoutPath;
    std::string StderrPath;
    std::vector<Json> WMI;  // result rows: property name -> value
    double ReturnCode = 0;
    std::vector<std::string> Errors;
    int64_t TimeoutSeconds = 0;
    bool TimedOut = false;
    bool Interrupted = false;
    int64_t CodePage = 0;
    std::string StdoutUTF8Path;
    std::string StderrUTF8Path;
    int64_t StdoutTruncatedBytes = 0;
    int64_t StderrTruncatedBytes = 0;
    std::string Program;
    std::string CIM;
    Json Attributes = Json::object();
    std::string StdinPath;
    std::string StdinSHA256;
    int64_t StdinBytes = 0;

    Process& AddError(const std::string& message);
    OrderedJson toJSON() const;
};

File NewFile();
Directory NewDirectory();
Process NewProcess();

// Time text of records: RFC 3339 in UTC with up to nine fractional digits,
// trailing zeros dropped (2024-05-01T13:45:07.5Z).
std::string rfc3339Nano(int64_t unixNanos);
// The same for a time in seconds and nanoseconds (0 to 999999999), for times
// outside the range of Unix nanoseconds (1678 to 2262).
std::string rfc3339(int64_t unixSeconds, int64_t nanos);

}  // namespace wl::collector
