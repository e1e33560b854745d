// Windows path forms: the pure conversions between the source paths of the
// collector (C/Windows/notepad.exe) and the forms Windows uses for the same
// place: drive paths (C:\Windows\notepad.exe), long paths (\\?\C:\...),
// volume paths (\\?\Volume{GUID}\...), native device paths
// (\Device\HarddiskVolume3\...), global-root paths and network paths
// (\\server\share\...). Splitting, joining and shortening follow Windows'
// rules, and oddWinName recognises names that Windows would silently change.
//
// Nothing here keeps state or touches the machine.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/casefold.h"

namespace wl::pathsafety {

// The root of a path and the rest after it. The root always ends with a
// backslash.
struct WinRoot {
    std::string root;
    std::string rest;
};
WinRoot winRoot(std::string_view path);

// The root and the non-empty elements of the rest.
struct WinSplit {
    std::string root;
    std::vector<std::string> elems;
};
WinSplit splitWinRoot(std::string_view path);
// Whether the path has no elements beyond its root.
bool isWinRoot(std::string_view path);

// Source path -> drive path (//C/Users -> C:\Users); C and C/ are not
// converted.
bool windowsOSPath(std::string_view source, std::string& out);
// The same: this program always treats source paths as Windows paths.
bool fsOSPath(std::string_view source, std::string& out);
// Drive path -> source path (C:\Windows\ -> C/Windows, C:\ -> C/); anything
// else gives "".
std::string osToFSPath(std::string_view path);
// A drive path written with slashes, turned into backslashes.
std::string winSlashes(std::string_view path);
// \\?\C:\x -> C:\x; long volume and network paths keep their prefix.
std::string stripLongPrefix(std::string_view path);
// \\?\GLOBALROOT\Device\... -> \Device\...; long drive paths shortened.
std::string plainOSPath(std::string_view path);
// The form handed to the system's path calls: \\?\ before a drive path,
// \\?\GLOBALROOT before a device path.
std::string winQueryPath(std::string_view path);

bool isWinPath(std::string_view path);
// The file without its stream name (C:\x\f.txt:Zone.Identifier -> C:\x\f.txt).
std::string streamBase(std::string_view path);
// The directory holding the path (a root is its own directory).
std::string winDir(std::string_view path);
// base joined with a relative path; "." is skipped and ".." never climbs
// above base's root.
std::string joinWin(std::string_view base, std::string_view relative);
// The last element (after the last backslash), or the whole path.
std::string baseOfWin(std::string_view path);

// A path element that Windows would change or map to a device: a trailing
// dot or space, or a reserved device name (con, nul, com1.log, ...).
bool oddWinName(std::string_view element);
// Whether any element after the root is odd.
bool oddWinNames(std::string_view path);

}  // namespace wl::pathsafety
