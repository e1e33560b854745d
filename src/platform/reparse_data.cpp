// Tested by tests/pathsafety/fuzz/reparse_fuzz.cpp and tests/pathsafety/reparse_test.cpp.
#include "platform/reparse_data.h"

#include "common/endian.h"
#include "common/format.h"
#include "common/utf8.h"

namespace wl::platform {

// Decodes a link's reparse buffer: the tag selects the header size, 16 or 20 bytes, and the offset
// and length at bytes 8 and 10 then locate the UTF-16 name behind that header. The result is reset
// first and filled only after the last check, so an error leaves it empty.
const Error errNotALink = newError("not a symbolic link or junction");

Error parseReparseData(std::string_view data, ReparseLink& out) {
    out = ReparseLink();
    if (data.size() < 8) return newError("reparse data too short");
    uint32_t tag = endian::load32(data, 0);
    if (!isNameSurrogateTag(tag)) return errNotALink;
    size_t bufferStart;
    bool relative = false;
    if (tag == kTagMountPoint) {
        if (data.size() < 16) return newError("reparse data too short");
        bufferStart = 16;
    } else if (tag == kTagSymlink) {
        if (data.size() < 20) return newError("reparse data too short");
        relative = (endian::load32(data, 16) & 1) != 0;
        bufferStart = 20;
    } else {
        return errorf("a link of a kind whose target is not read (reparse tag %s)", sprintf("0x%08x", tag));
    }
    size_t offset = endian::load16(data, 8);
    size_t length = endian::load16(data, 10);
    if (offset % 2 != 0 || length % 2 != 0) return newError("malformed reparse data");
    size_t start = bufferStart + offset;
    // Checking start first keeps the subtraction from wrapping. In a 30-byte symlink buffer,
    // offset 4 gives start 24, so length 6 fits and 8 is malformed.
    if (start > data.size() || length > data.size() - start) return newError("malformed reparse data");
    std::u16string name(length / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(endian::load16(data, start + 2 * i));
    out.tag = tag;
    out.target = utf8::fromUTF16(name);
    out.relative = relative;
    return {};
}

}  // namespace wl::platform
