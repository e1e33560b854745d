// The refusal to read a link as if it were a file, and the path operations
// around it: the final path of an opened file as the system reports it, the
// network-path test and the removal of the verbatim prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collector/pathsafety/nofollow.h"
#include "common/errors.h"

namespace wl::pathsafety {

using platform::isUNCPath;
using platform::stripVerbatim;

// "symbolic link (reparse point) not followed"
extern const char* const kLinkNotFollowed;
// "GetFinalPathNameByHandleW is not available"
extern const Error errNoFinalPath;

// ---- the operations ----

// The final path of the object a Windows path names, with every link
// resolved by the system. Bit 2 of flags asks for the NT volume name (kept
// as it is); other forms lose their verbatim prefix.
Error finalPathOS(const std::string& path, uint32_t flags, std::string& out);
// finalPathOS with flags 0 (normalized, drive-letter form).
Error finalPathDOS(const std::string& path, std::string& out);
// The resolver's way to finalPathDOS (replaceable).
extern std::function<Error(const std::string& path, std::string& out)> finalPathDOSOf;

// Begins with two backslashes or two slashes.
// \\?\UNC\srv\x -> \\srv\x; \\?\C:\x -> C:\x; anything else unchanged.

// Whether the object a Windows path names is a symbolic link or junction
// (a name-surrogate reparse point), or lies where the way cannot be read.
bool isNameSurrogate(const std::string& winPath);
// kLinkNotFollowed when the FILE path is itself a link; "" otherwise.
std::string linkRefusal(const std::string& sourcePath);

}  // namespace wl::pathsafety
