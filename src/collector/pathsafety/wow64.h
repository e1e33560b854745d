// The Windows directory, WOW64 (a 32-bit collector on 64-bit Windows) and
// the places that WOW64's file-system redirection really reaches.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/wow64.h"

namespace wl::pathsafety {

// ---- what the WOW64 checks need of the path-safety code ----

// Set at start by the code that judges paths; the defaults convert drive
// paths only and refuse nothing.
struct Wow64PathHooks {
    // Makes sure the thread with redirection turned off runs; whether it does.
    std::function<bool()> nativeThreadOK;
    // A source path (C/Windows) to its Windows form (C:\Windows).
    std::function<bool(const std::string& sourcePath, std::string& winPath)> windowsOSPath;
    // A Windows drive path back to a source path (empty when it has none).
    std::function<std::string(const std::string& winPath)> osToFSPath;
    // Why a status query or an open of a source path is refused, or nothing.
    std::function<Error(const std::string& sourcePath)> statRefusal;
    std::function<Error(const std::string& sourcePath)> openRefusal;
};
extern Wow64PathHooks wow64Hooks;

// "WOW64's file system redirection could not be turned off for the checks
// and opens of this 32 bit collector: not opened (issue #122)"
extern const Error ErrWow64Redirection;

// ---- the rules ----

// The Windows root: the system Windows directory, else the SystemRoot
// variable when not empty, else "C:\Windows".
std::string windowsRoot();
// windowsRoot, computed once per process.
std::string cachedWindowsRoot();
// Whether the collector runs under WOW64, computed once per process.
bool isWow64();
// Whether root\Sysnative is the way to the native System32: only under
// WOW64, and only when dirExists says the directory is there.
bool sysnativeAvailable(bool wow64, const std::string& root, const std::function<bool(const std::string&)>& dirExists);

// The path starts with prefix (ignoring case) and ends there or goes on
// with a backslash.
bool hasPathPrefixFold(const std::string& path, const std::string& prefix);
// Where WOW64 redirects a path that a 32-bit program opens: Sysnative to
// System32, System32 (but its exempt directories) to SysWOW64.
std::string wow64Path(const std::string& path, const std::string& root);
// Whether the path lies under one of the directories below System32 that
// WOW64 does not redirect.
bool wow64Exempt(const std::string& path, const std::string& sys32);
// The places that a path asked for by a 32-bit process reaches (at most one).
std::vector<std::string> wow64Places(const std::string& path, const std::string& root);
// The first error check gives for one of the path's WOW64 places.
Error wow64RefusalOf(const std::string& path, const std::string& root,
                     const std::function<Error(const std::string& place)>& check);
// The refusal of a source path because of where WOW64 takes it; nothing
// when the collector is not under WOW64.
Error wow64Refusal(const std::string& sourcePath, bool forStat);

// For tests: forget the cached root and WOW64 flag.
void resetWow64CacheForTest();

}  // namespace wl::pathsafety
