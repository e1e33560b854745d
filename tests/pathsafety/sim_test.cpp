// The no-follow opens and link reading on the simulated host: POSIX
// symbolic links and the reparse points, attributes and locks that host.json
// declares, answered by the simulated native calls.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "collector/pathsafety/cloud.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/reparse.h"
#include "common/utf8.h"
#include "platform/osfile.h"
#include "platform/sim/simhost.h"
#include "../common/machinecaches.h"
#include "platform/override.h"

using namespace wl;
using namespace wl::pathsafety;

namespace {

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class SimHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wl-pathsafety-", root_));
        for (const char* d : {"C/Users/me/Docs", "C/Users/me/vol", "C/Users/me/cloudDir", "C/Data",
                              "C/Windows/System32/config", "C/Secret", "D/stuff"})
            ASSERT_FALSE(mkdirAll(root_ + "/" + d, 0755));
        writeFile(root_ + "/C/Users/me/f.txt", "hello");
        writeFile(root_ + "/C/Users/me/cloud.txt", "");
        writeFile(root_ + "/C/Users/me/bad", "");
        writeFile(root_ + "/C/Data/x.txt", "x");
        writeFile(root_ + "/C/Secret/in.txt", "secret");
        writeFile(root_ + "/C/Windows/System32/config/SAM", std::string(4096, 'r'));
        writeFile(root_ + "/D/stuff/y.txt", "y");
        ASSERT_EQ(::symlink("../../Data", (root_ + "/C/Users/me/link").c_str()), 0);
        ASSERT_EQ(::symlink((root_ + "/D/stuff").c_str(), (root_ + "/C/Users/me/abs").c_str()), 0);
        ASSERT_EQ(::symlink("/etc", (root_ + "/C/Users/me/out").c_str()), 0);
        writeFile(root_ + "/host.json", R"({
          "windows_build": 17763,
          "drives": {"C": {}, "D": {"device": "\\Device\\HarddiskVolume7", "volume_name": "\\\\?\\Volume{dddd}\\"}},
          "files": {
            "C/Users/me/Docs": {"junction": "D:\\stuff"},
            "C/Users/me/vol": {"mount_point": "\\\\?\\Volume{dddd}\\"},
            "C/Users/me/cloud.txt": {"attributes": "0x400000", "reparse_tag": "0x9000001a"},
            "C/Users/me/cloudDir": {"attributes": 4194304},
            "C/Users/me/bad": {"reparse_data": "0c0000a0 1000 0000 0000 0700 0000 0000 00000000"},
            "C/Windows/System32/config/SAM": {"locked": true},
            "C/Secret": {"access_denied": true}
          }
        })");
        ASSERT_FALSE(simHost_.load(root_));
    }
    void TearDown() override { removeAll(root_); }
    std::string root_;
    // Put back after TearDown.
    testhooks::SimHostScope simHost_;
};

std::string readAll(const std::string& path) {
    std::unique_ptr<fs::File> f;
    if (Error e = openFile(path, "x", kGenericRead, kShareAll, kFileOpenForBackupIntent, f))
        return "error: " + e.message();
    std::string out;
    char buf[64];
    size_t got;
    while (!f->read(buf, sizeof buf, got)) out.append(buf, got);
    f->close();
    return out;
}

TEST_F(SimHost, DevicesOfDrivesAndVolumes) {
    EXPECT_EQ(platform::nt().dosDeviceQuery("C:"), "\\Device\\HarddiskVolume1");
    EXPECT_EQ(platform::nt().dosDeviceQuery("d:"), "\\Device\\HarddiskVolume7");
    EXPECT_EQ(platform::nt().dosDeviceQuery("Volume{DDDD}"), "\\Device\\HarddiskVolume7");
    EXPECT_EQ(platform::nt().dosDeviceQuery("E:"), "");
    EXPECT_EQ(windowsBuild(), 17763u);
}

TEST_F(SimHost, OpensAndReadsWithoutFollowing) {
    for (uint32_t build : {17763u, 7601u}) {
        testhooks::forgetMachineCaches();
        platform::ScopedOverride ntCalls(platform::nt());
        platform::nt().windowsBuild = [build] { return build; };
        EXPECT_EQ(readAll("C:\\Users\\me\\f.txt"), "hello") << build;
        EXPECT_EQ(readAll("c:\\USERS\\Me\\F.TXT"), "hello") << build;
        EXPECT_EQ(readAll("\\\\?\\Volume{dddd}\\stuff\\y.txt"), "y") << build;
        EXPECT_EQ(readAll("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\stuff\\y.txt"), "y") << build;
        // An intermediate directory without attribute rights is entered.
        EXPECT_EQ(readAll("C:\\Secret\\in.txt"), "secret") << build;
        for (const char* p : {"C:\\Users\\me\\link\\x.txt", "C:\\Users\\me\\abs\\y.txt", "C:\\Users\\me\\Docs\\y.txt",
                              "C:\\Users\\me\\vol\\stuff\\y.txt"}) {
            NtHandle h;
            Error e = openNoFollow(p, kGenericRead, kShareAll, 0, h);
            EXPECT_TRUE(e.is(errReparseOnTheWay)) << build << " " << p << ": " << e.message();
        }
        NtHandle h;
        Error e = openNoFollow("C:\\Users\\me\\nothing.txt", kGenericRead, kShareAll, 0, h);
        EXPECT_TRUE(e.is(ErrNotExist)) << e.message();
        EXPECT_EQ(e.message(), "open C:\\Users\\me\\nothing.txt: The system cannot find the file specified");
        e = openNoFollow("C:\\Users\\me\\f.txt\\x", kGenericRead, kShareAll, 0, h);
        EXPECT_EQ(e.message(), "open C:\\Users\\me\\f.txt\\x: The system cannot find the path specified");
        // A placeholder is opened through its filter (the same file).
        EXPECT_EQ(readAll("C:\\Users\\me\\cloud.txt"), "") << build;
    }
}

TEST_F(SimHost, StatsAndEntries) {
    fs::FileInfo fi;
    ASSERT_FALSE(statStrict("C:\\Users\\me\\f.txt", fi));
    EXPECT_EQ(fi.name, "f.txt");
    EXPECT_EQ(fi.size, 5);
    EXPECT_TRUE(fi.isRegular());
    ASSERT_FALSE(statStrict("C:\\Users\\me", fi));
    EXPECT_TRUE(fi.isDir());
    // The locked hive answers from its directory entry.
    ASSERT_FALSE(statStrict("C:\\Windows\\System32\\config\\SAM", fi));
    EXPECT_EQ(fi.size, 4096);
    // A link: statStrict refuses it, lstatStrict describes it.
    EXPECT_TRUE(statStrict("C:\\Users\\me\\link", fi).is(errReparseOnTheWay));
    ASSERT_FALSE(lstatStrict("C:\\Users\\me\\link", fi));
    EXPECT_EQ(fi.mode & fs::ModeType, fs::ModeSymlink);
    ASSERT_FALSE(lstatStrict("C:\\Users\\me\\Docs", fi));
    EXPECT_EQ(fi.mode & fs::ModeType, fs::ModeSymlink);

    uint32_t attrs = 0, tag = 0;
    ASSERT_TRUE(entryAttributes("\\\\?\\C:\\Users\\me\\cloud.txt", attrs, tag));
    EXPECT_EQ(attrs, 0x400420u);
    EXPECT_EQ(tag, 0x9000001Au);
    EXPECT_NE(recallReason(attrs), "");
    ASSERT_TRUE(fileAttributes("C:\\Users\\me\\cloudDir", attrs));
    EXPECT_EQ(attrs, 0x400010u);
    ASSERT_TRUE(entryAttributes("C:\\Users\\me\\link", attrs, tag));
    EXPECT_EQ(attrs, 0x410u);
    EXPECT_EQ(tag, kTagSymlink);

    std::unique_ptr<fs::File> dir;
    ASSERT_FALSE(openFile("C:\\Users\\me", "me", kFileListDirectory, kShareAll,
                          kFileDirectoryFile | kFileOpenForBackupIntent, dir));
    std::vector<fs::DirEntry> entries;
    ASSERT_FALSE(dir->readDir(entries));
    std::vector<std::string> names;
    for (const auto& d : entries) names.push_back(d.name + (d.type == fs::ModeSymlink ? "@" : d.isDir() ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Docs@", "abs@", "bad@", "cloud.txt", "cloudDir/", "f.txt", "link@",
                                               "out@", "vol@"}));
}

TEST_F(SimHost, LinksAndWhereTheyLead) {
    struct Case {
        const char* link;
        const char* target;
        bool relative;
        const char* dest;
    } cases[] = {
        {"C:\\Users\\me\\link", "..\\..\\Data", true, "C:\\Data"},
        {"C:\\Users\\me\\abs", "\\??\\D:\\stuff", false, "D:\\stuff"},
        {"C:\\Users\\me\\Docs", "\\??\\D:\\stuff", false, "D:\\stuff"},
        {"C:\\Users\\me\\vol", "\\??\\Volume{dddd}\\", false, "\\\\?\\Volume{dddd}\\"},
    };
    for (const auto& c : cases) {
        ReparseLink l;
        ASSERT_FALSE(reparseLinkOf(c.link, l)) << c.link;
        EXPECT_EQ(l.target, c.target) << c.link;
        EXPECT_EQ(l.relative, c.relative) << c.link;
        std::string dest;
        ASSERT_FALSE(linkDest(c.link, l, dest)) << c.link;
        EXPECT_EQ(dest, c.dest) << c.link;
    }
    ReparseLink l;
    ASSERT_FALSE(reparseLinkAt("C:\\Users\\me\\out", l));
    std::string dest;
    EXPECT_TRUE(linkDest("C:\\Users\\me\\out", l, dest).is(errUncheckable));
    EXPECT_TRUE(reparseLinkAt("C:\\Users\\me\\f.txt", l).is(errNotALink));
    EXPECT_TRUE(reparseLinkAt("C:\\Users\\me\\cloud.txt", l).is(errNotALink));
    EXPECT_EQ(reparseLinkAt("C:\\Users\\me\\bad", l).message(), "malformed reparse data");
    EXPECT_TRUE(reparseLinkAt("C:\\Users\\me\\gone", l).is(ErrNotExist));
}

// The simulated system follows a link only where Windows would reach a
// folder: a target that ends at a drive, a volume or a device, with no
// backslash after it, names the raw device, never its root folder.
TEST(SimKernel, LinksToARawDeviceLeadNowhere) {
    std::string root;
    ASSERT_FALSE(makeTempDir("wl-simkernel-", root));
    for (const char* d : {"C/raw", "C/root", "C/volraw", "C/volroot", "C/devraw", "C/devroot", "D"})
        ASSERT_FALSE(mkdirAll(root + "/" + d, 0755));
    writeFile(root + "/C/x.txt", "on C");
    writeFile(root + "/D/x.txt", "on D");
    writeFile(root + "/host.json", R"({
      "drives": {"C": {}, "D": {"device": "\\Device\\HarddiskVolume7", "volume_name": "\\\\?\\Volume{dddd}\\"}},
      "files": {
        "C/raw": {"junction": "C:"},
        "C/root": {"junction": "C:\\"},
        "C/volraw": {"mount_point": "\\\\?\\Volume{dddd}"},
        "C/volroot": {"mount_point": "\\\\?\\Volume{dddd}\\"},
        "C/devraw": {"junction": "\\??\\GLOBALROOT\\Device\\HarddiskVolume7"},
        "C/devroot": {"junction": "\\??\\GLOBALROOT\\Device\\HarddiskVolume7\\"}
      }
    })");
    testhooks::SimHostScope simHost;
    ASSERT_FALSE(simHost.load(root));
    struct Case {
        const char* through;
        NtStatus want;
    } cases[] = {
        {"raw", kStatusObjectPathNotFound},    {"root", 0},    {"volraw", kStatusObjectPathNotFound}, {"volroot", 0},
        {"devraw", kStatusObjectPathNotFound}, {"devroot", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.through);
        NtHandle h = kInvalidHandle;
        std::u16string name = utf8::toUTF16(std::string("\\??\\C:\\") + c.through + "\\x.txt");
        NtStatus st = platform::nt().ntCreateFile(kInvalidHandle, name, kGenericRead, kShareAll, 0, 0, h);
        EXPECT_EQ(st, c.want);
        if (st == 0) platform::nt().closeHandle(h);
    }
    removeAll(root);
}

}  // namespace

#endif
