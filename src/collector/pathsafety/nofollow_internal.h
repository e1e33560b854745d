// What the parts of the no-follow calls share: path pieces and the reading
// of one directory record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collector/pathsafety/nofollow.h"

namespace wl::pathsafety::nofollow_detail {

constexpr uint32_t kWalkDirOptions = kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileDirectoryFile;

inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string trimOneBackslash(std::string s) {
    if (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

inline std::string joinBackslash(const std::vector<std::string>& elems, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += '\\';
        out += elems[i];
    }
    return out;
}

// The FILE_FULL_DIR_INFORMATION record at `at`: its name, its entry and the
// offset of the next record (0 for the last). False when it does not fit.
bool parseDirRecord(const std::string& buf, size_t at, std::string& name, NtDirEntry& e, uint32_t& next);

}  // namespace wl::pathsafety::nofollow_detail
