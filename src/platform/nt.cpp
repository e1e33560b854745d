// The FILE_FULL_DIR_INFORMATION record, read and written in one place for
// the path-safety code, the simulated host and the tests' fakes. Tested by
// tests/pathsafety/nofollow_test.cpp.
#include "platform/nt.h"

#include "common/endian.h"

namespace wl::platform {

namespace {

// Offsets of FILE_FULL_DIR_INFORMATION (all builds: the layout has no
// pointers).
constexpr size_t kNext = 0, kCreated = 8, kAccessed = 16, kModified = 24, kChanged = 32, kSize = 40, kAllocation = 48,
                 kAttributes = 56, kNameLength = 60, kEaSize = 64, kName = 68;

}  // namespace

// Converts between the raw bytes of a directory record and a FullDirRecord, using one table of
// offsets for both directions so that reader and writer agree. The parser checks the fixed part,
// then the name length, and only then fills the result, so a rejected record leaves out untouched.
bool parseFullDirRecord(std::string_view buf, size_t at, FullDirRecord& out) {
    // The first test keeps the unsigned subtraction from wrapping when at lies past the end, for
    // instance after following a bad next offset.
    if (at > buf.size() || buf.size() - at < kName) return false;
    const char* p = buf.data() + at;
    uint32_t nameLen = endian::load32(p + kNameLength);
    // The length counts bytes of UTF-16, so it must be even; with 80 bytes left, 12 remain for the
    // name and a length of 14 is refused.
    if (nameLen % 2 != 0 || nameLen > buf.size() - at - kName) return false;
    out.next = endian::load32(p + kNext);
    out.created = endian::load64(p + kCreated);
    out.accessed = endian::load64(p + kAccessed);
    out.modified = endian::load64(p + kModified);
    out.changed = endian::load64(p + kChanged);
    out.size = endian::load64(p + kSize);
    out.allocation = endian::load64(p + kAllocation);
    out.attributes = endian::load32(p + kAttributes);
    out.eaSize = endian::load32(p + kEaSize);
    out.name.assign(nameLen / 2, u'\0');
    for (size_t i = 0; i < out.name.size(); ++i) out.name[i] = static_cast<char16_t>(endian::load16(p + kName + 2 * i));
    return true;
}

std::string encodeFullDirRecord(const FullDirRecord& r) {
    size_t len = kName + r.name.size() * 2;
    // Rounds up to a multiple of 8 with zero padding: a three-character name gives 68 + 6 = 74,
    // hence 80 bytes.
    std::string b((len + 7) / 8 * 8, '\0');
    char* p = b.data();
    endian::store32(p + kNext, r.next);
    endian::store64(p + kCreated, r.created);
    endian::store64(p + kAccessed, r.accessed);
    endian::store64(p + kModified, r.modified);
    endian::store64(p + kChanged, r.changed);
    endian::store64(p + kSize, r.size);
    endian::store64(p + kAllocation, r.allocation);
    endian::store32(p + kAttributes, r.attributes);
    endian::store32(p + kNameLength, static_cast<uint32_t>(r.name.size() * 2));
    endian::store32(p + kEaSize, r.eaSize);
    for (size_t i = 0; i < r.name.size(); ++i) endian::store16(p + kName + 2 * i, static_cast<uint16_t>(r.name[i]));
    return b;
}

}  // namespace wl::platform
