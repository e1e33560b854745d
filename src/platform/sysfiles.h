// The system's own file calls, by drive path (C:\Windows\System32\config\SAM):
// the attribute query, the open for reading and the raw open of a volume.
// Links on the way are followed as the system follows them (the caller has
// already judged where they lead); the last element is the caller's choice.
// The rules built on them (never following the last element, the identity
// of what was opened, the raw NTFS fallback) are the collector's system file
// layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/nt.h"
#include "platform/rawdevice.h"

namespace wl::platform {

// A file's attributes as the system's attribute query gives them.
struct FileAttributes {
    std::string name;  // the entry's own spelling, when the system tells it ("" otherwise)
    uint32_t attributes = 0;
    uint32_t reparseTag = 0;                          // when the system tells it (0 otherwise)
    uint64_t created = 0, accessed = 0, written = 0;  // FILETIMEs
    uint64_t size = 0;
};

struct SystemFileCalls {
    // The drive letters the system lists, upper case, without colon.
    std::function<std::vector<std::string>()> driveLetters;
    // GetFileAttributesExW: a reparse point at the end is described as
    // itself. The error is the system's (a Windows error).
    std::function<Error(const std::string& drivePath, FileAttributes& out)> attributes;
    // CreateFileW, OPEN_EXISTING with backup semantics; options may hold
    // kFileOpenReparsePoint (the last element opened as itself) and
    // kFileOpenNoRecall. The handle is one of the native calls (platform/nt.h):
    // they read, describe, list and close it.
    std::function<Error(const std::string& drivePath, uint32_t access, uint32_t sharing, uint32_t options,
                        NtHandle& out)>
        open;
    // The volume of a drive letter opened for raw reading (\\.\C:).
    std::function<Error(const std::string& letter, std::unique_ptr<RawDevice>& out)> openVolume;
};

SystemFileCalls& systemFiles();
SystemFileCalls systemSystemFiles();

}  // namespace wl::platform
