// Tested by tests/pathsafety/judge_test.cpp, tests/pathsafety/links_test.cpp and tests/pathsafety/wine_test.cpp.
#include "collector/pathsafety/linkrefusal.h"

#include <vector>

#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/winpath.h"
#include "common/utf8.h"

namespace wl::pathsafety {

const char* const kLinkNotFollowed = "symbolic link (reparse point) not followed";
const Error errNoFinalPath = newError("GetFinalPathNameByHandleW is not available");

namespace {
// Counted in UTF-16 units, not bytes. A longer path costs another round of the loop in
// finalPathOS.
constexpr uint32_t kInitialBuffer = 260;
constexpr uint32_t kVolumeNameNT = 2;
// A system that keeps asking for more room is not believed for ever.
constexpr int kMaxRetries = 8;
}  // namespace

Error finalPathOS(const std::string& path, uint32_t flags, std::string& out) {
    out.clear();
    if (!platform::nt().finalPathProcAvailable || !platform::nt().finalPathProcAvailable()) return errNoFinalPath;
    NtHandle h = kInvalidHandle;
    if (Error err = openNoFollow(path, kFileReadAttributes, kShareAll, kFileOpenForBackupIntent | kFileOpenNoRecall, h))
        return err;
    // The handle has to be closed on each return below, the failing ones included, so a destructor
    // does it.
    struct Closer {
        NtHandle h;
        ~Closer() { platform::nt().closeHandle(h); }
    } closer{h};
    uint32_t capacity = kInitialBuffer;
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
        std::vector<char16_t> buf(capacity);
        Error err;
        uint32_t n = platform::nt().finalPathByHandle(h, buf.data(), capacity, flags, err);
        if (n == 0) return err ? err : newError("GetFinalPathNameByHandleW failed");
        // The system returns the length without the ending null when the path fits, but the needed
        // size with it when it does not. With a capacity of 260, a result of 259 is a path, while
        // 300 is a request and the next round has room for 301.
        if (n < capacity) {
            std::string s = utf8::fromUTF16(std::u16string_view(buf.data(), n));
            out = (flags & kVolumeNameNT) ? s : stripVerbatim(s);
            return {};
        }
        capacity = n + 1;
    }
    return newError("GetFinalPathNameByHandleW kept asking for a larger buffer");
}

Error finalPathDOS(const std::string& path, std::string& out) { return finalPathOS(path, 0, out); }

std::function<Error(const std::string&, std::string&)> finalPathDOSOf = finalPathDOS;

bool isNameSurrogate(const std::string& winPath) {
    std::string p = stripLongPrefix(winPath);
    LinkTarget way = wayOf(p);
    // A way that may not be read counts as a link, so linkRefusal refuses the file before its last
    // element is looked at. A missing way does not count, which leaves "not found" for the caller
    // to meet.
    if (way.outside || way.cloud) return true;
    if (way.missing) return false;
    std::string query = winQueryPath(way.path);
    uint32_t attrs = 0, tag = 0;
    // Attributes with a tag settle the question at once. Attributes alone can only rule a link
    // out. After that the link data is read, and a failure other than "not a link" or "not found"
    // counts as a link.
    if (entryAttributesOf(query, attrs, tag)) return (attrs & kAttrReparsePoint) && isNameSurrogateTag(tag);
    if (fileAttributesOf(query, attrs) && !(attrs & kAttrReparsePoint)) return false;
    ReparseLink link;
    Error err = reparseLinkOf(query, link);
    if (err.is(errNotALink) || err.is(ErrNotExist)) return false;
    return true;
}

std::string linkRefusal(const std::string& sourcePath) {
    std::string win;
    if (windowsOSPath(sourcePath, win) && isNameSurrogate(win)) return kLinkNotFollowed;
    return "";
}

}  // namespace wl::pathsafety
