// The drive and volume queries against the system (Wine in the test runs:
// C:, a D: linked to a directory and an E: whose device is an image file;
// see wine-drives.sh). What Wine answers is printed and, where it is
// stable, checked.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "collector/drives/drives.h"
#include "collector/pathsafety/nofollow.h"
#include "common/format.h"
#include "platform/host.h"
#include "platform/osfile.h"

using namespace wl;
using namespace wl::pathsafety;
using namespace wl::drives;

namespace {

bool wineDrives() { return std::getenv("WL_WINE_DRIVES") != nullptr; }

void show(const std::string& what, const VolumeInfo& vi) {
    std::printf("%s: device=%s served_by=%s fs=%s label=%s error=%s asked=%d guid=%s bus=%u/%d vdisk=%d drivers=%zu\n",
                what.c_str(), vi.Device.c_str(), vi.ServedBy.c_str(), vi.FileSystem.c_str(), vi.Label.c_str(),
                vi.Error.c_str(), vi.Asked, vi.GUIDPath.c_str(), vi.BusType, vi.BusAsked, vi.VirtualDiskAsked,
                vi.Drivers.size());
}

class SystemDrives : public ::testing::Test {
protected:
    void SetUp() override { resetDrives(); }
    void TearDown() override { resetDrives(); }
};

TEST_F(SystemDrives, SystemDrive) {
    platform::volumes().failCriticalErrors();
    platform::volumes().failCriticalErrors();  // once per process; a second call changes nothing
    std::string dev = platform::nt().dosDeviceQuery("C:");
    std::printf("C: device %s\n", dev.c_str());
    EXPECT_EQ(dev.rfind("\\Device\\", 0), 0u) << dev;
    EXPECT_EQ(driveType("C"), driveFixed);
    EXPECT_EQ(driveType("c"), driveFixed);
    VolumeInfo c = platform::volumes().driveVolume("C");
    show("C", c);
    EXPECT_EQ(c.Device, dev);
    EXPECT_EQ(c.ServedBy, dev);
    EXPECT_FALSE(c.FileSystem.empty()) << c.Error;
    EXPECT_TRUE(c.Error.empty()) << c.Error;
    if (!c.GUIDPath.empty()) EXPECT_FALSE(volumeGUIDName(c.GUIDPath).empty()) << c.GUIDPath;
    // Wine loads no WinFsp / Dokan driver.
    EXPECT_TRUE(c.Drivers.empty());

    std::set<std::string> prot = platform::volumes().protectedDrivesOf();
    EXPECT_EQ(prot.count("C"), 1u);
    EXPECT_EQ(platform::volumes().systemDriveLetterOf(), "C");

    std::string tmp;
    ASSERT_FALSE(makeTempDir("wldrv", tmp));
    std::string vol = platform::volumes().volumeOfPath(tmp);
    std::printf("volume of %s: %s\n", tmp.c_str(), vol.c_str());
    EXPECT_EQ(vol, c.GUIDPath);
    removeAll(tmp);
    EXPECT_EQ(platform::volumes().volumeOfPath("Q:\\no\\such\\drive"), "");
}

TEST_F(SystemDrives, NoSuchDrive) {
    EXPECT_EQ(platform::nt().dosDeviceQuery("Q:"), "");
    // No device: kept and read, nothing asked (the drive letter may come
    // and go while the collector runs).
    EXPECT_EQ(driveType("Q"), driveUndecided);
}

TEST_F(SystemDrives, DrivesLinkedToADirectoryAndAnImage) {
    if (!wineDrives()) GTEST_SKIP() << "needs the drives of wine-drives.sh";
    for (const char* l : {"D", "E"}) {
        std::string dev = platform::nt().dosDeviceQuery(std::string(l) + ":");
        uint32_t t = driveType(l);
        VolumeInfo vi = platform::volumes().driveVolume(l);
        std::printf("%s: device %s, type %s\n", l, dev.c_str(), driveTypeName(t).c_str());
        show(l, vi);
        // Wine gives every drive of its prefix a disk volume device and a
        // mount-manager name; a drive linked to a directory answers the file
        // system of C: (NTFS), one whose device is an image answers
        // "Invalid function" when Wine cannot read its file system.
        EXPECT_EQ(dev.rfind("\\Device\\HarddiskVolume", 0), 0u) << l << ": " << dev;
        EXPECT_EQ(t, driveFixed) << l;
        EXPECT_EQ(vi.Device, dev);
        EXPECT_TRUE(vi.Asked);
        EXPECT_FALSE(volumeGUIDName(vi.GUIDPath).empty()) << vi.GUIDPath;
        if (std::string(l) == "D") {
            EXPECT_FALSE(vi.FileSystem.empty()) << vi.Error;
        }
    }

    auto lists = localDrives({"C", "D", "E"}, driveType, platform::volumes().driveVolume);
    std::string bytes;
    ASSERT_TRUE(DrivesReport(bytes));
    std::printf("%s\n", bytes.c_str());
    ASSERT_FALSE(lists.prefixes.empty());
    EXPECT_EQ(lists.prefixes[0], "C");
    EXPECT_EQ(lists.prefixes, (std::vector<std::string>{"C", "D", "E"}));
    EXPECT_EQ(lists.contentDrives, (std::vector<std::string>{"C", "D", "E"}));

    auto vols = platform::volumes().mountManagerVolumes();
    for (const auto& v : vols) show("volume " + v.GUIDPath, v);
    findListOnlyVolumes([&] { return vols; });
    auto [devices, err] = platform::volumes().deviceVolumes();
    std::printf("device volumes: %zu, error: %s\n", devices.size(), err ? err.message().c_str() : "none");
    findUserModeVolumes([&] { return std::make_pair(devices, err); });
    ASSERT_TRUE(DrivesReport(bytes));
    std::printf("%s\n", bytes.c_str());
}

}  // namespace

#endif
