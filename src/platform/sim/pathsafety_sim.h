// The simulated tree as the native file calls of the path-safety code see
// it (shared by nofollow_sim.cpp and reparse_sim.cpp).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/nt.h"

namespace wl::sim::nt {

using platform::NtHandle;
using platform::NtStatus;

// One object of the tree as the system would describe it.
struct Object {
    std::string linux;   // its place in the Linux tree
    std::string source;  // its source path (C/Users/x; the drive letter alone for a root)
    uint32_t attrs = 0;
    uint32_t tag = 0;  // reparse tag when attrs has the reparse-point bit
    bool posixLink = false;
    uint64_t created = 0, accessed = 0, modified = 0, changed = 0;  // FILETIMEs
    uint64_t size = 0;
    uint64_t dev = 0, ino = 0;
};

// What host.json's "files" section says about a source path.
struct Facts {
    uint32_t attributes = 0;  // added to the attributes the tree gives
    bool hasTag = false;
    uint32_t tag = 0;
    std::string junction;    // mount-point target (a directory)
    std::string mountPoint;  // mount-point target (a volume)
    std::string data;        // raw reparse data, when given
    bool hasData = false;
    bool locked = false;
    bool denied = false;
};
Facts factsOf(const std::string& source);

// NtFsControlFile (FSCTL_GET_REPARSE_POINT only) and GetFinalPathNameByHandleW
// of the simulated tree.
NtStatus fsControl(NtHandle h, uint32_t code, size_t capacity, std::string& out);
uint32_t finalPathByHandle(NtHandle h, char16_t* buf, uint32_t capacity, uint32_t flags, Error& err);

// The object of a Linux path with its source path; known: the path's
// lstat() when the caller already has it.
Object objectAt(const std::string& linux, const std::string& source, const struct stat* known = nullptr);
Object childObject(const Object& dir, const std::string& name, const struct stat* known = nullptr);
// The names in a directory, in byte order.
std::vector<std::string> listNames(const std::string& linux);
// Finds a name in a directory: exactly, else ignoring case. st, when given,
// receives the lstat() of the name found.
bool findName(const std::string& dirLinux, const std::string& name, std::string& found, struct stat* st = nullptr);

// The root object of a drive of the simulated host whose folder is there.
bool driveRoot(const std::string& letter, Object& out);

// Opens the object o with the given flags, going down from its drive's
// folder one element at a time without following a link, so that nothing
// but what a walk of this tree saw is reached; -1 with errno set when an
// element is no longer what the walk saw. With parentOnly, the directory
// that holds the last element is opened instead (O_PATH) and last receives
// the element's name (empty for a drive root, which is opened itself).
int openDown(const Object& o, int flags, bool parentOnly = false, std::string* last = nullptr);

// The drive root and the rest for an absolute native name
// (\Device\HarddiskVolume3\..., \??\C:\...).
NtStatus startOfNative(const std::string& name, Object& start, std::string& rest);
// Walks rest (backslash-separated) from start the way NTFS opens a name.
NtStatus resolve(const Object& start, const std::string& rest, uint32_t options, uint32_t objectFlags, Object& out);

// A relative open: walks rest from the directory start, open as dirfd,
// without looking at the directory's place in the tree again, so that a
// link put in that place since does not lead the walk elsewhere (a link on
// the way is followed as resolve follows it). dirOut receives an O_PATH
// descriptor of the object reached when it is a plain directory (-1
// otherwise; the caller closes it).
NtStatus resolveAt(int dirfd, const Object& start, const std::string& rest, uint32_t options, uint32_t objectFlags,
                   Object& out, int& dirOut);
// listNames and findName of the directory open as dirfd.
std::vector<std::string> listNamesAt(int dirfd);
bool findNameAt(int dirfd, const std::string& name, std::string& found, struct stat* st = nullptr);

// The object's reparse data ("" when it is not a reparse point).
std::string reparseData(const Object& o);
// The drive path of an object (C:\Users\x).
std::string winPathOf(const Object& o);

// The Windows error that the system reports for a status of the native
// calls (the kind of error a Win32 call on that name gives).
Error statusError(NtStatus st);

// The object an open handle stands for.
bool handleObject(NtHandle h, Object& out);
// A handle of the native calls for the object o, as an open of it gives.
NtHandle newHandle(const Object& o);
// The same for a file found as `name` in the folder open as dirfd (an
// O_PATH descriptor the handle takes over): its contents are read from
// there, and only while that name is still the file o.
NtHandle newHandleIn(const Object& o, int dirfd, const std::string& name);

uint32_t windowsBuild();
std::string dosDevice(const std::string& name);

// How often the simulated calls looked at the Linux tree since the last
// reset (all threads): stat-like calls (lstat, stat, fstatat, fstat), opens
// (open, openat) and directory listings. Tests and benchmarks count the work
// per file with them.
struct CallCounts {
    uint64_t stats = 0;
    uint64_t opens = 0;
    uint64_t listings = 0;
};
CallCounts callCounts();
void resetCallCounts();
void countStat();
void countOpen();
void countListing();

}  // namespace wl::sim::nt
