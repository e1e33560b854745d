// Tested by tests/ntfs/sourcefs_test.cpp.
#include "common/fs.h"

#include <algorithm>

namespace wl::fs {

// Reads whole directories and files through the FS interface and renders mode bits as text. Both
// readers close what they opened on success and failure alike, and leave out untouched when the
// open fails. A successful listing is in byte order of the names, whatever order the layer
// delivered.
Error readDir(FS& fsys, const std::string& name, std::vector<DirEntry>& out) {
    std::unique_ptr<File> f;
    if (Error err = fsys.open(name, f)) return err;
    Error err = f->readDir(out);
    f->close();
    if (!err) {
        auto byName = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
        // Most layers list in order already.
        if (!std::is_sorted(out.begin(), out.end(), byName)) std::sort(out.begin(), out.end(), byName);
    }
    return err;
}

Error readFile(FS& fsys, const std::string& name, std::string& out) {
    std::unique_ptr<File> f;
    if (Error err = fsys.open(name, f)) return err;
    out.clear();
    char buf[64 * 1024];
    for (;;) {
        size_t got = 0;
        Error err = f->read(buf, sizeof buf, got);
        // Appended before the error is examined, so bytes delivered together with an error are
        // kept.
        out.append(buf, got);
        if (err.is(ErrEOF)) break;
        if (err) {
            f->close();
            return err;
        }
    }
    return f->close();
}

std::string modeString(uint32_t m) {
    static const char typeChars[] = "dalTLDpSugct?";
    std::string out;
    // Letter i stands for bit 31 - i, so the string's order must match the mode layout: L is index
    // 4, bit 27, ModeSymlink.
    for (int i = 0; i < 13; ++i) {
        if (m & (1u << (31 - i))) out += typeChars[i];
    }
    // Without a type bit a dash fills the column: 0644 gives "-rw-r--r--".
    if (out.empty()) out = "-";
    static const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? rwx[i] : '-';
    return out;
}

}  // namespace wl::fs
