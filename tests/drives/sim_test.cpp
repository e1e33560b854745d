// The drive list of a simulated machine with every kind of drive the rules
// tell apart, through the simulated host's queries and the collector's
// constructor.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fstream>

#include "collect/log.h"
#include "collector/commands/cmdenv.h"
#include "collector/collector.h"
#include "collector/drives/drives.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "common/io.h"
#include "platform/osfile.h"
#include "platform/sim/simhost.h"
#include "../common/hookscope.h"

using namespace wl;
using namespace wl::collector;
using namespace wl::commands;
using namespace wl::pathsafety;
using namespace wl::drives;

namespace {

// Registers itself as a logger for as long as it lives, and the destructor resets logging so that
// no pointer to it stays behind. It has to be built before the drives are listed, because the
// lines checked at the end of the test are written during the listing.
struct LogCapture : StringWriter {
    LogCapture() { addLogger(this); }
    ~LogCapture() override { resetLogger(); }
};

const char* kHost = R"({
  "environment": {"SystemDrive": "C:", "SystemRoot": "C:\\Windows"},
  "loaded_drivers": ["ntfs.sys", "googledrivefs3496.sys", "WinFsp-x64.sys"],
  "drives": {
    "C": {"device": "\\Device\\HarddiskVolume3", "volume_name": "\\\\?\\Volume{c3c3c3c3-0000-0000-0000-000000000001}\\", "bus": "nvme"},
    "D": {"device": "\\Device\\HarddiskVolume4", "volume_name": "\\\\?\\Volume{d4d4d4d4-0000-0000-0000-000000000002}\\", "bus": "sata", "label": "Data"},
    "E": {"type": "removable", "filesystem": "FAT32", "label": "STICK", "device": "\\Device\\HarddiskVolume9", "bus": "usb"},
    "F": {"type": "remote", "filesystem": "NTFS", "device": "\\Device\\LanmanRedirector\\;F:0000000000012345\\server\\share"},
    "G": {"filesystem": "FAT32", "label": "Google Drive", "device": "\\Device\\Volume{9a9a9a9a-0000-0000-0000-000000000003}"},
    "H": {"device": "\\Device\\HarddiskVolume11", "bus": "file_backed_virtual",
          "virtual_disk": {"flags": 16, "backing": "\\\\?\\UNC\\fileserver\\vms\\work.vhdx"}},
    "K": {"type": "cdrom", "filesystem": "", "device": "\\Device\\CdRom0", "volume_error": "The device is not ready."},
    "N": {"type": "no_root_dir", "device": "\\Device\\HarddiskVolume12"},
    "O": {"device": "\\Device\\HarddiskVolume13", "volume_name": "\\\\?\\Volume{0f0f0f0f-0000-0000-0000-000000000004}\\", "bus": "sata"},
    "S": {"device": "\\??\\C:\\data"},
    "U": {"device_unreadable": true},
    "V": {"device": "\\Device\\HarddiskVolume14", "bus": 15,
          "virtual_disk": {"flags": 0, "backing": "\\\\?\\Volume{d4d4d4d4-0000-0000-0000-000000000002}\\vms\\v.vhdx"}}
  },
  "volumes": [
    {"volume_name": "\\\\?\\Volume{5f5f5f5f-0000-0000-0000-000000000005}\\", "device": "\\Device\\HarddiskVolume20", "filesystem": "NTFS"},
    {"volume_name": "\\\\?\\Volume{D0D0D0D0-0000-0000-0000-000000000006}\\", "device": "\\Device\\Volume{d0d0d0d0-0000-0000-0000-000000000006}", "filesystem": "Dokan-NTFS", "label": "Cloud"}
  ]
})";

class SimDrives : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wl-drives-", root_));
        for (const char* d : {"C/data", "D", "E", "F", "G", "H", "K", "N", "O/out", "S", "U", "V"})
            ASSERT_FALSE(mkdirAll(root_ + "/" + d, 0755));
        std::ofstream(root_ + "/host.json") << kHost;
        ASSERT_FALSE(simHost_.load(root_));
        pathsafety::sysfs::useSystem();
        resetDrives();
        // The output directory lies on O.
        SetOwnPaths(sim::current().root + "/O/out", "", "");
    }
    void TearDown() override {
        SetOwnPaths("", "", "");
        resetDrives();
        removeAll(root_);
    }
    std::string root_;
    // Put back after TearDown.
    testhooks::SimHostScope simHost_;
    testhooks::CollectorHooksScope hooks_;
};

// Has the same letters as the directories made in SetUp and the drives in host.json, in sorted
// order. The expected lists below keep this order.
const std::vector<std::string> kNames = {"C", "D", "E", "F", "G", "H", "K", "N", "O", "S", "U", "V"};

TEST_F(SimDrives, WhichDrivesAreReadListedOrLeftOut) {
    LogCapture log;
    DriveLists lists = localDrives(kNames, driveType, platform::volumes().driveVolume);
    EXPECT_EQ(lists.prefixes, (std::vector<std::string>{"C", "D", "E", "G", "K", "O", "S", "U", "V"}));
    EXPECT_EQ(lists.contentDrives, (std::vector<std::string>{"C", "D", "E", "K", "O", "S", "U", "V"}));
    EXPECT_EQ(ntfsDataDrives(), (std::vector<std::string>{"D", "V"}));
    EXPECT_EQ(drives::listOnlyDrivesEnv(), "WL_LIST_ONLY_DRIVES=G:");

    std::string bytes;
    ASSERT_TRUE(DrivesReport(bytes));
    OrderedJson j = OrderedJson::parse(bytes);
    std::map<std::string, OrderedJson> rec;
    for (const auto& r : j["drives"]) rec[r["drive"].get<std::string>()] = r;
    ASSERT_EQ(rec.size(), kNames.size());

    struct Want {
        const char* drive;
        const char* type;
        bool inList, read, dataDrive;
        std::string reasonStart, notDataStart;
    };
    const std::vector<Want> wants = {
        {"C", "fixed", true, true, false, "", "the system drive (WindowsNTFSMetadataFiles reads it)"},
        {"D", "fixed", true, true, true, "", ""},
        {"E", "removable", true, true, false, "", "not a fixed disk (removable)"},
        {"F", "remote", false, false, false, "network drive (DRIVE_REMOTE): shares are not read (issue #102)",
         "not in the drive list (network drive"},
        {"G", "fixed", true, false, false,
         "cloud or virtual drive: label \"Google Drive\" (Google Drive for desktop) on the device "
         "\\Device\\Volume{9a9a9a9a-0000-0000-0000-000000000003}, which is not a disk, file system \"FAT32\"; listed, "
         "contents not read so as not to download them (issue #103)",
         "not read (cloud or virtual drive"},
        {"H", "fixed", false, false, false,
         "virtual disk whose backing file is on a share (\\\\?\\UNC\\fileserver\\vms\\work.vhdx): shares are not read "
         "(issue #102)",
         "not in the drive list (virtual disk"},
        {"K", "cdrom", true, true, false, "", "not a fixed disk (cdrom)"},
        {"N", "no_root_dir", false, false, false, "no root directory (DRIVE_NO_ROOT_DIR)", "not in the drive list"},
        {"O", "fixed", true, true, false, "",
         "holds the collection's output directory (the responder's own disk is not evidence of this host)"},
        {"S", "fixed", true, true, false, "", "a subst drive (a folder of C:)"},
        {"U", "undecided", true, true, false, "", "its device is not known"},
        {"V", "fixed", true, true, true, "", ""},
    };
    for (const auto& w : wants) {
        const OrderedJson& r = rec[w.drive];
        EXPECT_EQ(r["type"], w.type) << w.drive;
        EXPECT_EQ(r["in_drive_list"], w.inList) << w.drive;
        EXPECT_EQ(r["contents_read"], w.read) << w.drive;
        EXPECT_EQ(r["ntfs_data_drive"], w.dataDrive) << w.drive;
        std::string reason = r.value("reason", "");
        std::string notData = r.value("not_ntfs_data_drive", "");
        EXPECT_EQ(reason.substr(0, w.reasonStart.size()), w.reasonStart) << w.drive << ": " << reason;
        if (w.reasonStart.empty()) {
            EXPECT_EQ(reason, "") << w.drive;
        }
        EXPECT_EQ(notData.substr(0, w.notDataStart.size()), w.notDataStart) << w.drive << ": " << notData;
        if (w.notDataStart.empty()) {
            EXPECT_FALSE(r.contains("not_ntfs_data_drive")) << w.drive;
        }
    }
    // The fields as the queries gave them.
    EXPECT_EQ(rec["E"]["bus_type"], "usb");
    EXPECT_EQ(rec["E"]["volume_label"], "STICK");
    EXPECT_EQ(rec["D"]["volume_guid_path"], "\\\\?\\Volume{d4d4d4d4-0000-0000-0000-000000000002}\\");
    EXPECT_EQ(rec["H"]["virtual_disk_flags"], "0x10");
    EXPECT_EQ(rec["H"]["virtual_disk_backing"], "\\\\?\\UNC\\fileserver\\vms\\work.vhdx");
    EXPECT_EQ(rec["K"]["volume_error"], "GetVolumeInformationW: The device is not ready.");
    EXPECT_FALSE(rec["K"].contains("file_system"));
    EXPECT_EQ(rec["S"]["device"], "\\??\\C:\\data");
    EXPECT_FALSE(rec["U"].contains("device"));
    EXPECT_FALSE(rec["F"].contains("device"));  // no volume query for a drive outside the list
    EXPECT_EQ(rec["U"]["note"].get<std::string>().rfind("its DOS device could not be read: kept in the drive list", 0),
              0u);
    // The key order of a record.
    std::vector<std::string> keys;
    for (auto it = rec["E"].begin(); it != rec["E"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"drive", "type", "in_drive_list", "contents_read", "device", "file_system",
                                        "volume_label", "bus_type", "ntfs_data_drive", "not_ntfs_data_drive"}));

    for (const char* line : {"drive F: not read, network drive (DRIVE_REMOTE)",
                             "drive G: listed only, cloud or virtual", "drive U: its DOS device could not be read"})
        EXPECT_NE(log.text.find(line), std::string::npos) << line << "\n" << log.text;
}

TEST_F(SimDrives, NewCollectorUsesTheDriveList) {
    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(nullptr, root_, {}, c));
    EXPECT_EQ(c->Prefixes(), (std::vector<std::string>{"C", "D", "E", "G", "K", "O", "S", "U", "V"}));
    std::vector<std::string> ntfs;
    ASSERT_FALSE(c->Resolve("ntfs_data_drives", ntfs));
    EXPECT_EQ(ntfs, (std::vector<std::string>{"D", "V"}));

    // Commands are told which drives and volumes are listed only.
    std::vector<std::string> env = commandEnv(root_);
    EXPECT_NE(std::find(env.begin(), env.end(), "WL_LIST_ONLY_DRIVES=G:"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "WL_LIST_ONLY_VOLUMES=Volume{d0d0d0d0-0000-0000-0000-000000000006}"),
              env.end());

    // The path-safety layers see the records.
    auto g = pathsafety::sourcefs::driveRecord("g");
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->inDriveList);
    EXPECT_FALSE(g->contentsRead);
    EXPECT_FALSE(pathsafety::sourcefs::driveRecord("F")->inDriveList);
    DriveListDevice d = driveListDeviceOf("D");
    EXPECT_TRUE(d.listExists && d.found && d.inDriveList);
    EXPECT_EQ(d.device, "\\Device\\HarddiskVolume4");

    std::string bytes;
    ASSERT_TRUE(DrivesReport(bytes));
    OrderedJson j = OrderedJson::parse(bytes);
    ASSERT_EQ(j["user_mode_volumes"].size(), 2u);
    EXPECT_EQ(j["user_mode_volumes"][0]["drive"], "G");
    EXPECT_EQ(j["user_mode_volumes"][1]["device"], "\\Device\\Volume{d0d0d0d0-0000-0000-0000-000000000006}");
    EXPECT_EQ(j["user_mode_volumes"][1]["note"], kUserModeVolumeNoDrive);
    ASSERT_EQ(j["volumes_without_drive_letter"].size(), 2u);
    EXPECT_EQ(j["volumes_without_drive_letter"][0]["volume_guid_path"],
              "\\\\?\\Volume{5f5f5f5f-0000-0000-0000-000000000005}\\");
    EXPECT_EQ(j["volumes_without_drive_letter"][1]["file_system"], "Dokan-NTFS");
    EXPECT_FALSE(j.contains("user_mode_volumes_error"));
}

TEST_F(SimDrives, PlainHostDrivesAreLocalNTFSDisks) {
    removeAll(root_ + "/host.json");
    ASSERT_FALSE(simHost_.load(root_));
    std::unique_ptr<collector::Collector> c;
    ASSERT_FALSE(collector::NewCollector(nullptr, root_, {}, c));
    EXPECT_EQ(c->Prefixes(), kNames);
    // Every drive but the system drive is an NTFS data drive.
    std::vector<std::string> ntfs;
    ASSERT_FALSE(c->Resolve("ntfs_data_drives", ntfs));
    EXPECT_EQ(ntfs, (std::vector<std::string>{"D", "E", "F", "G", "H", "K", "N", "O", "S", "U", "V"}));
    EXPECT_EQ(drives::listOnlyDrivesEnv(), "WL_LIST_ONLY_DRIVES=");
    std::string bytes;
    ASSERT_TRUE(DrivesReport(bytes));
    OrderedJson j = OrderedJson::parse(bytes);
    EXPECT_EQ(j["user_mode_volumes"].size(), 0u);
    EXPECT_FALSE(j.contains("volumes_without_drive_letter"));
}

}  // namespace

#endif
