// What the parts of the no-follow calls share: path pieces and the reading
// of one directory record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/pathsafety/nofollow.h"
#include "common/paths.h"

namespace wl::pathsafety::nofollow_detail {

constexpr uint32_t kWalkDirOptions = kFileOpenReparsePoint | kFileOpenForBackupIntent | kFileDirectoryFile;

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

// Raised by resetNoFollowState: every thread forgets its judged folders.
extern std::atomic<uint64_t> g_folderGeneration;
// The kept handle of the judged folder with this native path (opened now
// and kept when there is a scope); invalid when none. The handle stays the
// cache's. key receives the folder's key in the cache; clean, when given,
// whether its way is clean (see judgedWayClean in nofollow.h).
NtHandle judgedFolder(const std::string& path, const std::string& folder, bool dr, std::string& key,
                      bool* clean = nullptr);
// One step of the element walk: the element name opened relative to parent
// as a folder on the way (a link or junction there is not followed).
NtStatus stepOnTheWay(const NtOps& ops, NtHandle parent, const std::string& name, uint32_t flags, NtHandle& out);
// Forgets a kept folder (its handle no longer serves).
void dropJudgedFolder(const std::string& key);

}  // namespace wl::pathsafety::nofollow_detail
