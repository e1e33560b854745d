// The native file calls of Windows (NtCreateFile and its kin, the handle
// calls around them), their constants and the FILE_FULL_DIR_INFORMATION
// record: the seam at which the path-safety walk meets the machine. On
// Windows they are the calls themselves (platform/windows/nofollow_win.cpp);
// on Linux the simulated host answers them from its tree
// (platform/sim/nofollow_sim.cpp), so that the walk itself is exercised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace wl::platform {

using NtStatus = uint32_t;
using NtHandle = intptr_t;
constexpr NtHandle kInvalidHandle = -1;

// A negative status (an error or a warning such as STATUS_NO_MORE_FILES).
inline bool ntFailed(NtStatus s) { return (s & 0x80000000u) != 0; }

// Access rights.
constexpr uint32_t kFileListDirectory = 0x1;
constexpr uint32_t kFileTraverse = 0x20;
constexpr uint32_t kFileReadAttributes = 0x80;
constexpr uint32_t kReadControl = 0x20000;
constexpr uint32_t kSynchronize = 0x100000;
constexpr uint32_t kGenericRead = 0x80000000;
// Sharing: read, write and delete.
constexpr uint32_t kShareAll = 7;
// Create options.
constexpr uint32_t kFileDirectoryFile = 0x1;
constexpr uint32_t kFileSynchronousIoNonalert = 0x20;
constexpr uint32_t kFileNonDirectoryFile = 0x40;
constexpr uint32_t kFileOpenForBackupIntent = 0x4000;
constexpr uint32_t kFileOpenReparsePoint = 0x200000;
constexpr uint32_t kFileOpenNoRecall = 0x400000;
constexpr uint32_t kFileOpen = 1;  // disposition
// Object attributes.
constexpr uint32_t kObjCaseInsensitive = 0x40;
constexpr uint32_t kObjDontReparse = 0x1000;
// Statuses.
constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
constexpr NtStatus kStatusNoSuchFile = 0xC000000F;
constexpr NtStatus kStatusAccessDenied = 0xC0000022;
constexpr NtStatus kStatusObjectNameInvalid = 0xC0000033;
constexpr NtStatus kStatusObjectNameNotFound = 0xC0000034;
constexpr NtStatus kStatusObjectPathNotFound = 0xC000003A;
constexpr NtStatus kStatusSharingViolation = 0xC0000043;
constexpr NtStatus kStatusFileIsADirectory = 0xC00000BA;
constexpr NtStatus kStatusNotADirectory = 0xC0000103;
constexpr NtStatus kStatusNotAReparsePoint = 0xC0000275;
constexpr NtStatus kStatusReparsePointEncountered = 0xC000050B;
constexpr NtStatus kStatusNoMoreFiles = 0x80000006;
constexpr NtStatus kStatusNativeThreadUnavailable = 0xE0000122;  // this program's own
// Windows errors.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotAReparsePoint = 4390;
// Information classes.
constexpr uint32_t kFileAttributeTagInformation = 35;
constexpr uint32_t kFileFullDirectoryInformation = 2;

constexpr uint32_t kAttrReparsePoint = 0x400;
// FSCTL_GET_REPARSE_POINT and the size of the largest reparse data.
constexpr uint32_t kFsctlGetReparsePoint = 0x000900A8;
constexpr size_t kMaxReparseData = 16384;

// Procedures looked up at run time.
enum class NtProc {
    CreateFile,              // ntdll NtCreateFile
    QueryInformationFile,    // ntdll NtQueryInformationFile
    QueryDirectoryFile,      // ntdll NtQueryDirectoryFile
    FsControlFile,           // ntdll NtFsControlFile
    StatusToDosError,        // ntdll RtlNtStatusToDosError
    GetVersion,              // ntdll RtlGetVersion
    Wow64DisableRedirection  // kernel32 Wow64DisableWow64FsRedirection
};
// GetFileInformationByHandle.
struct HandleInfo {
    uint32_t attributes = 0;
    uint64_t created = 0, accessed = 0, modified = 0;  // FILETIMEs
    uint64_t size = 0;
    uint32_t volumeSerial = 0;
    uint64_t fileIndex = 0;
};
// One FILE_FULL_DIR_INFORMATION record of a directory query.
struct FullDirRecord {
    uint32_t next = 0;                                              // offset of the next record, 0 for the last
    uint64_t created = 0, accessed = 0, modified = 0, changed = 0;  // FILETIMEs
    uint64_t size = 0, allocation = 0;
    uint32_t attributes = 0;
    uint32_t eaSize = 0;  // the reparse tag when the attributes mark a reparse point
    std::u16string name;
};
// The record at `at`; false when it does not fit in buf.
bool parseFullDirRecord(std::string_view buf, size_t at, FullDirRecord& out);
// The record's bytes, padded to 8 (its `next` as given).
std::string encodeFullDirRecord(const FullDirRecord& r);

struct NtCalls {
    // No error when the procedure exists, else the error of its lookup.
    std::function<Error(NtProc)> ntProcLookup;
    // NtCreateFile(name relative to root, or absolute when root is invalid),
    // disposition FILE_OPEN, no allocation size, file attributes 0. The
    // object flags are passed as given.
    std::function<NtStatus(NtHandle root, const std::u16string& name, uint32_t access, uint32_t sharing,
                           uint32_t options, uint32_t objectFlags, NtHandle& out)>
        ntCreateFile;
    // NtQueryInformationFile(FileAttributeTagInformation).
    std::function<NtStatus(NtHandle h, uint32_t& attributes, uint32_t& tag)> ntQueryAttributeTag;
    // NtQueryDirectoryFile(FileFullDirectoryInformation) into a buffer of
    // `capacity` bytes; out receives the bytes written.
    std::function<NtStatus(NtHandle h, const std::u16string* pattern, bool single, bool restart, size_t capacity,
                           std::string& out)>
        ntQueryDirectory;
    // NtFsControlFile with no input into a buffer of `capacity` bytes; out
    // receives the bytes written.
    std::function<NtStatus(NtHandle h, uint32_t code, size_t capacity, std::string& out)> ntFsControl;
    // GetFileInformationByHandle.
    std::function<Error(NtHandle h, HandleInfo& out)> handleInfo;
    // Reads from the handle's current position; ErrEOF with got == 0 at the end.
    std::function<Error(NtHandle h, void* buf, size_t n, size_t& got)> readHandle;
    std::function<void(NtHandle h)> closeHandle;
    // RtlNtStatusToDosError; 0 when the procedure is missing or has no mapping.
    std::function<uint32_t(NtStatus)> ntStatusToDosError;
    // The error value of a Windows error code, with the system's text.
    std::function<Error(uint32_t code)> winErrorOf;
    // The build number from RtlGetVersion; 0 when the call is missing or fails.
    std::function<uint32_t()> windowsBuild;
    // Turns WOW64 file-system redirection off for the calling thread.
    std::function<bool()> disableWow64Redirection;
    // QueryDosDeviceW of a name (C:, Volume{GUID}); "" when unknown.
    std::function<std::string(const std::string& name)> dosDeviceQuery;
    // Whether GetFinalPathNameByHandleW exists (looked up once, at run time).
    std::function<bool()> finalPathProcAvailable;
    // GetFinalPathNameByHandleW(h, buf, capacity, flags): the length of the
    // path written, the size needed when capacity is too small, or 0 with
    // err set.
    std::function<uint32_t(NtHandle h, char16_t* buf, uint32_t capacity, uint32_t flags, Error& err)> finalPathByHandle;
};

NtCalls& nt();
// platform/windows/nofollow_win.cpp (with reparse_win.cpp and
// linkrefusal_win.cpp), platform/sim/nofollow_sim.cpp.
NtCalls systemNt();

}  // namespace wl::platform
