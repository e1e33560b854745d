// Decoding reparse data from bytes, and where links lead. No Windows is
// needed: the buffers are built here byte by byte.
#include <gtest/gtest.h>

#include "collector/pathsafety/reparse.h"
#include "common/utf8.h"

using namespace wl;
using namespace wl::pathsafety;

namespace {

void put16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
std::string le16(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    std::string out(w.size() * 2, '\0');
    for (size_t i = 0; i < w.size(); ++i) put16(out, 2 * i, w[i]);
    return out;
}

// A buffer in the layout Windows writes: substitute name first, then the
// print name, both in the path buffer.
std::string linkData(uint32_t tag, const std::string& sub, const std::string& print, uint32_t flags = 0) {
    size_t head = tag == kTagSymlink ? 20 : 16;
    std::string s = le16(sub), p = le16(print);
    std::string b(head, '\0');
    put32(b, 0, tag);
    put16(b, 4, static_cast<uint32_t>(head - 8 + s.size() + p.size()));
    put16(b, 8, 0);
    put16(b, 10, static_cast<uint32_t>(s.size()));
    put16(b, 12, static_cast<uint32_t>(s.size()));
    put16(b, 14, static_cast<uint32_t>(p.size()));
    if (tag == kTagSymlink) put32(b, 16, flags);
    return b + s + p;
}

TEST(ReparseData, DecodesLinks) {
    ReparseLink l;
    ASSERT_FALSE(parseReparseData(linkData(kTagMountPoint, "\\??\\C:\\Users\\Public", "C:\\Users\\Public"), l));
    EXPECT_EQ(l.tag, kTagMountPoint);
    EXPECT_EQ(l.target, "\\??\\C:\\Users\\Public");
    EXPECT_FALSE(l.relative);

    ASSERT_FALSE(parseReparseData(linkData(kTagSymlink, "..\\other", "..\\other", 1), l));
    EXPECT_EQ(l.target, "..\\other");
    EXPECT_TRUE(l.relative);

    // The print name is only for display: a different one changes nothing.
    ASSERT_FALSE(parseReparseData(linkData(kTagSymlink, "\\??\\D:\\data", "C:\\innocent"), l));
    EXPECT_EQ(l.target, "\\??\\D:\\data");
    EXPECT_FALSE(l.relative);

    // The substitute name may sit after the print name.
    std::string swapped(16, '\0');
    put32(swapped, 0, kTagMountPoint);
    put16(swapped, 8, 2);  // substitute: after the one-character print name
    put16(swapped, 10, 12);
    put16(swapped, 12, 0);  // print name first
    put16(swapped, 14, 2);
    swapped += le16("P") + le16("\\??\\E:");
    ASSERT_FALSE(parseReparseData(swapped, l));
    EXPECT_EQ(l.target, "\\??\\E:");

    // Unpaired surrogates become the replacement character.
    std::string bad = linkData(kTagSymlink, "ab", "ab");
    put16(bad, 20, 0xD800);
    ASSERT_FALSE(parseReparseData(bad, l));
    EXPECT_EQ(l.target,
              "\xEF\xBF\xBD"
              "b");
}

TEST(ReparseData, RejectsMalformedBuffers) {
    std::string good = linkData(kTagSymlink, "\\??\\C:\\x", "C:\\x");
    auto with16 = [&](std::string b, size_t at, uint32_t v) {
        put16(b, at, v);
        return b;
    };
    std::string otherSurrogate(8, '\0');
    put32(otherSurrogate, 0, 0xA000001D);
    std::string cloud(24, '\0');
    put32(cloud, 0, 0x9000001A);
    std::string dedup(8, '\0');
    put32(dedup, 0, 0x80000013);
    std::string shortMount(15, '\0');
    put32(shortMount, 0, kTagMountPoint);
    struct Case {
        const char* what;
        std::string data;
        std::string error;
    } cases[] = {
        {"empty", "", "reparse data too short"},
        {"7 bytes", good.substr(0, 7), "reparse data too short"},
        {"12-byte symbolic link", good.substr(0, 12), "reparse data too short"},
        {"19-byte symbolic link", good.substr(0, 19), "reparse data too short"},
        {"15-byte mount point", shortMount, "reparse data too short"},
        {"odd length", with16(good, 10, 7), "malformed reparse data"},
        {"odd offset", with16(good, 8, 1), "malformed reparse data"},
        {"name beyond the data", with16(good, 10, 0xFFFE), "malformed reparse data"},
        {"offset beyond the data", with16(good, 8, 0xFFFE), "malformed reparse data"},
        {"offset at the end, length 2", with16(with16(good, 8, good.size() - 20), 10, 2), "malformed reparse data"},
        {"truncated name", good.substr(0, good.size() - 12 - 2 * 4 - 1), "malformed reparse data"},
        {"other link kind", otherSurrogate, "a link of a kind whose target is not read (reparse tag 0xa000001d)"},
        {"cloud file", cloud, "not a symbolic link or junction"},
        {"deduplicated file", dedup, "not a symbolic link or junction"},
    };
    for (const auto& c : cases) {
        ReparseLink l;
        Error e = parseReparseData(c.data, l);
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e.message(), c.error) << c.what;
    }
    ReparseLink l;
    EXPECT_TRUE(parseReparseData(cloud, l).is(errNotALink));
    // A name that ends exactly at the end of the data is read.
    EXPECT_FALSE(parseReparseData(with16(with16(good, 8, good.size() - 20), 10, 0), l));
    EXPECT_EQ(l.target, "");
}

TEST(ReparseData, Destinations) {
    struct Case {
        const char* linkPath;
        uint32_t tag;
        const char* target;
        bool relative;
        const char* dest;  // "" when an error is expected
        const Error* error;
    } cases[] = {
        {"C:\\j", kTagMountPoint, "\\??\\C:\\Users\\Public", false, "C:\\Users\\Public", nullptr},
        {"C:\\j", kTagMountPoint, "\\??\\Volume{0a1b}\\", false, "\\\\?\\Volume{0a1b}\\", nullptr},
        {"C:\\j", kTagMountPoint, "\\??\\UNC\\server\\share\\dir", false, "\\\\server\\share\\dir", nullptr},
        {"C:\\j", kTagSymlink, "\\??\\unc\\server\\share", false, "\\\\server\\share", nullptr},
        {"C:\\j", kTagMountPoint, "\\??\\C:\\..\\..\\Windows", false, "C:\\Windows", nullptr},
        {"C:\\j", kTagSymlink, "\\\\?\\D:\\x\\.\\y", false, "D:\\x\\y", nullptr},
        {"C:\\j", kTagSymlink, "\\??\\GLOBALROOT\\Device\\HarddiskVolume2\\x", false, "\\Device\\HarddiskVolume2\\x",
         nullptr},
        {"C:\\j", kTagSymlink, "\\Device\\HarddiskVolume2\\x", false, "\\Device\\HarddiskVolume2\\x", nullptr},
        {"C:\\j", kTagSymlink, "\\\\srv\\s\\x", false, "\\\\srv\\s\\x", nullptr},
        {"C:\\j", kTagSymlink, "D:..\\x", false, "D:\\x", nullptr},
        {"C:\\a\\b\\link", kTagSymlink, "..\\..\\x", true, "C:\\x", nullptr},
        {"C:\\a\\b\\link", kTagSymlink, "\\y", true, "C:\\y", nullptr},
        {"C:\\a\\b\\link", kTagSymlink, "..\\..\\..\\..\\..\\z", true, "C:\\z", nullptr},
        {"\\\\?\\Volume{g}\\a\\l", kTagSymlink, "c", true, "\\\\?\\Volume{g}\\a\\c", nullptr},
        {"C:\\j", kTagMountPoint, "\\??\\C:", false, "", &errRawDevice},
        {"C:\\j", kTagSymlink, "\\Device\\HarddiskVolume2", false, "", &errRawDevice},
        {"C:\\j", kTagSymlink, "\\Device\\Harddisk1\\Partition1", false, "", &errRawDevice},
        {"C:\\j", kTagSymlink, "\\??\\GLOBALROOT\\Device\\CdRom0", false, "", &errRawDevice},
        {"C:\\j", kTagSymlink, "\\??\\GLOBALROOT\\Device\\Harddisk0\\DR0", false, "", &errRawDevice},
        {"C:\\j", kTagSymlink, "\\??\\PIPE\\x", false, "", &errUncheckable},
        {"C:\\j", kTagSymlink, "relative-but-not-flagged", false, "", &errUncheckable},
        {"C:\\j", kTagSymlink, "\\x", false, "", &errUncheckable},
    };
    for (const auto& c : cases) {
        ReparseLink l{c.tag, c.target, c.relative};
        std::string dest;
        Error e = linkDest(c.linkPath, l, dest);
        if (c.error) {
            EXPECT_TRUE(e.is(*c.error)) << c.target << ": " << (e ? e.message() : "no error");
        } else {
            EXPECT_FALSE(e) << c.target << ": " << e.message();
            EXPECT_EQ(dest, c.dest) << c.target;
        }
    }
}

TEST(ReparseData, RawDevices) {
    EXPECT_TRUE(rawDiskDevice("\\Device\\Harddisk0\\Partition1"));
    EXPECT_TRUE(rawDiskDevice("\\device\\harddisk12"));
    EXPECT_FALSE(rawDiskDevice("\\Device\\HarddiskVolume3\\x"));
    EXPECT_FALSE(rawDiskDevice("\\Device\\Harddisk"));
    EXPECT_TRUE(rawNTDevice("\\Device\\HarddiskVolume3"));
    EXPECT_TRUE(rawNTDevice("\\device\\CdRom0"));
    EXPECT_TRUE(rawNTDevice("\\Device\\Harddisk0\\Partition1"));
    EXPECT_FALSE(rawNTDevice("\\Device\\HarddiskVolume3\\x"));
    EXPECT_FALSE(rawNTDevice("C:\\x"));
}

}  // namespace
