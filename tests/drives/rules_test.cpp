// The drive rules on plain values: drive types from DOS devices, cloud and
// program-served drives, protected drives, the NTFS data drive rule, the
// volume searches and the layouts of the system's answers.
#include <gtest/gtest.h>

#include <cstring>

#include "collect/log.h"
#include "collector/drives/drives.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/sourcefs.h"
#include "common/io.h"
#include "../common/hookscope.h"

using namespace wl;
using namespace wl::pathsafety;
using namespace wl::drives;

namespace {

// Adds itself as a logger for as long as it lives, so a test declares it as a local before the
// calls whose log lines it checks. What was logged is then read from log.text. It registers its
// own address, so it must not be copied or moved while in use.
struct LogCapture : StringWriter {
    LogCapture() { addLogger(this); }
    ~LogCapture() override { resetLogger(); }
};

// A machine of DOS devices by drive letter ("C" -> \Device\HarddiskVolume3).
DeviceQuery devices(std::map<std::string, std::string> m) {
    // The lambda holds its own copy of the map, so it outlives the argument. Only the first
    // character of the name counts, upper-cased: "q" finds the entry "Q". A letter without an
    // entry gives an empty string, the same answer as the "unreadable device" row below. The cast
    // to unsigned char is needed because toupper is undefined for negative values.
    return [m](const std::string& n) {
        std::string l = n.substr(0, 1);
        l[0] = static_cast<char>(toupper(static_cast<unsigned char>(l[0])));
        auto it = m.find(l);
        return it == m.end() ? std::string() : it->second;
    };
}

// The type callback answers driveFixed whenever it is asked, so a remote, not-local or undecided
// verdict can only come from the text of the DOS device. No row is a subst, which is why nullptr
// will do for the callback that opens a path.
TEST(DriveType, FromTheDosDeviceFirst) {
    struct Case {
        const char* name;
        std::string device;
        uint32_t want;
        // Compared below with the whole of v.why, not just its beginning, so a row must spell out
        // the full text.
        const char* whyStart;  // "" for none
        bool asksType;
    };
    // Only the two rows that name a whole volume, HarddiskVolume3 and Volume{...}, lead to the
    // type being asked. A folder after the volume name (\Device\HarddiskVolume3\folder) is enough
    // to leave the drive out unasked. An empty device is kept apart from an unknown one:
    // undecided, not driveNotLocal.
    const std::vector<Case> cases = {
        {"local volume", "\\Device\\HarddiskVolume3", driveFixed, "", true},
        {"redirected network drive", "\\Device\\LanmanRedirector\\;Z:000000000001d2f3\\server\\share", driveRemote, "",
         false},
        {"any device with \\;", "\\Device\\SomeRedirector\\;Z:0\\srv", driveRemote, "", false},
        {"Mup", "\\Device\\Mup\\server\\share", driveRemote, "", false},
        {"directory of a volume", "\\Device\\HarddiskVolume3\\folder", driveNotLocal,
         "its DOS device \\Device\\HarddiskVolume3\\folder names a directory of a volume, neither a volume nor a subst",
         false},
        {"unknown device", "\\Device\\Foo1", driveNotLocal, "its device \\Device\\Foo1 is not one known to be local",
         false},
        {"unreadable device", "", driveUndecided,
         "its DOS device could not be read: kept in the drive list, its type and volume not asked", false},
        {"user-mode volume", "\\Device\\Volume{0b8e5a42-1b4f-11ef-a0c0-806e6f6e6963}", driveFixed, "", true},
    };
    for (const auto& c : cases) {
        // Starts at zero for each row; the check is only whether the type was asked at all, not
        // how often.
        int asked = 0;
        TypeVerdict v = driveTypeFor(
            "Z", devices({{"Z", c.device}}),
            [&](const std::string&) {
                ++asked;
                return driveFixed;
            },
            nullptr);
        EXPECT_EQ(v.type, c.want) << c.name;
        EXPECT_EQ(v.why, c.whyStart) << c.name;
        EXPECT_EQ(asked > 0, c.asksType) << c.name;
    }
}

// One map serves the three calls. Z goes through Y, X and W to C, which is four hops; V points at
// Z and so needs five. W alone is one hop from C.
TEST(DriveType, SubstChains) {
    // Four hops are followed, the fifth is too many.
    auto chain = devices({{"Z", "\\??\\Y:\\a"},
                          {"Y", "\\??\\X:\\b"},
                          {"X", "\\??\\W:\\c"},
                          {"W", "\\??\\C:\\d\\"},
                          {"C", "\\Device\\HarddiskVolume3"},
                          {"V", "\\??\\Z:\\e"}});
    // Neither this list nor opened is cleared between calls, so both are checked right after the
    // first one, before the call for V could add to them.
    std::vector<std::string> asked;
    auto type = [&](const std::string& l) {
        asked.push_back(l);
        return driveFixed;
    };
    std::vector<std::string> opened;
    auto open = [&](const std::string& p) {
        opened.push_back(p);
        return Error();
    };
    // Each hop puts its folder in front of the path gathered so far: Y:\a, X:\b\a, W:\c\b\a,
    // C:\d\c\b\a, and last the device of C in place of the letter. The target of W ends in a
    // backslash, and the opened path must still have a single separator after d.
    TypeVerdict four = driveTypeFor("Z", chain, type, open);
    EXPECT_EQ(four.type, driveFixed);
    EXPECT_EQ(asked, std::vector<std::string>{"C"});  // asked through the drive at the end of the chain
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "\\Device\\HarddiskVolume3\\d\\c\\b\\a");

    // The reason quotes the target of V itself, the first link of the chain, not the place where
    // following it stopped.
    TypeVerdict five = driveTypeFor("V", chain, type, open);
    EXPECT_EQ(five.type, driveNotLocal);
    EXPECT_EQ(five.why, "the subst \\??\\Z:\\e does not end at a device (a chain too long or a letter without one)");

    // A folder behind a link is not reached following no link.
    TypeVerdict blocked =
        driveTypeFor("W", chain, type, [](const std::string&) { return newError("a link on the way"); });
    // The type callback would have said driveFixed, but the error from opening the folder wins,
    // and its message ends up in the brackets.
    EXPECT_EQ(blocked.type, driveNotLocal);
    EXPECT_EQ(blocked.why, "the subst \\??\\C:\\d\\ is not reached following no link (a link on the way)");
}

// The letter goes in as "q" and must come out as "drive Q" in the log. The type callback would
// answer 3, so getting driveNotLocal back also shows that its answer was not used.
TEST(DriveType, LoggedWhenLeftOutWithoutAsking) {
    LogCapture log;
    EXPECT_EQ(driveTypeLogged(
                  "q", devices({{"Q", "\\Device\\Foo"}}), [](const std::string&) { return 3u; }, nullptr),
              driveNotLocal);
    EXPECT_NE(log.text.find("drive Q: its device \\Device\\Foo is not one known to be local: left out without asking "
                            "GetDriveTypeW (issue #138)"),
              std::string::npos)
        << log.text;
}

// The two vocabularies have different fallbacks: an unlisted drive type is "unknown", an unlisted
// bus is "other". Bus 19 is the last one with a name here, so 20 and 0xFFFFFFFF check both ends of
// the unnamed range. The number 7 is "usb" as a bus but unknown as a drive type.
TEST(Vocabulary, NamesOfTypesAndBuses) {
    EXPECT_EQ(driveTypeName(driveNotLocal), "not_local");
    EXPECT_EQ(driveTypeName(driveUndecided), "undecided");
    EXPECT_EQ(driveTypeName(7), "unknown");
    EXPECT_EQ(busTypeName(7), "usb");
    EXPECT_EQ(busTypeName(15), "file_backed_virtual");
    EXPECT_EQ(busTypeName(19), "ufs");
    EXPECT_EQ(busTypeName(20), "other");
    EXPECT_EQ(busTypeName(0xFFFFFFFF), "other");
}

// The starting point for many records below: a disk volume that was asked and has a mount manager
// name. Device and ServedBy are set to the same disk, so a test that changes Device alone leaves
// ServedBy on HarddiskVolume4. The bus and virtual disk fields are left unset; tests that need
// those rules fill them in.
VolumeInfo disk(const std::string& fs = "NTFS") {
    VolumeInfo vi;
    vi.Device = vi.ServedBy = "\\Device\\HarddiskVolume4";
    vi.FileSystem = fs;
    vi.Asked = true;
    vi.GUIDPath = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\";
    return vi;
}

// A reason makes the drive list-only, while a note tells why it is read all the same. No row
// expects both, and the plain NTFS disk expects neither. The texts are compared in full, so a
// change of wording in the rules has to be made here too.
TEST(VirtualDrives, ReasonsAndNotes) {
    const std::string U =
        "a volume of a file system served by a program (WinFsp or Dokan, which Google Drive for desktop is built on)";
    const std::string tail = "; listed, contents not read so as not to download them (issue #103)";
    VolumeInfo fuse;
    fuse.Device = "\\Device\\Volume{aa}";
    fuse.FileSystem = "FUSE-rclone";
    // Has a FUSE name like the volume above but sits on a disk device. The device outweighs the
    // name, so the result is a note and the drive is read.
    VolumeInfo fuseOnDisk = disk("fuse-x");
    VolumeInfo gdrive;
    gdrive.Device = "\\Device\\Volume{bb}";
    gdrive.FileSystem = "FAT32";
    gdrive.Label = "Google Drive";
    VolumeInfo winfsp;
    winfsp.Device = "\\Device\\Volume{cc}";
    winfsp.FileSystem = "NTFS";
    winfsp.Asked = true;
    winfsp.GUIDPath = "\\\\?\\Volume{cc}\\";
    winfsp.Drivers = {"WinFsp-x64.sys"};
    // The next copies each take one thing away, so their order matters. With the driver loaded the
    // volume is list-only; without the driver, but with a mount manager name, it is read; without
    // that name too, it is list-only again. The file system stays "NTFS" in all three, so it
    // cannot be what decides.
    VolumeInfo umKnown = winfsp;
    umKnown.Drivers.clear();
    VolumeInfo umUnknown = umKnown;
    umUnknown.GUIDPath = "";
    // Nothing but the device and an error is known here. The volume still counts as unknown to the
    // mount manager, and the reason quotes the empty file system name as \"\".
    VolumeInfo umNoFS;
    umNoFS.Device = "\\Device\\Volume{dd}";
    umNoFS.Error = "GetVolumeInformationW: failed";
    // Asked is true and GUIDPath empty: the mount manager was asked and had no name for the
    // volume. With "CBFS" as file system that makes it list-only; the copy below changes only the
    // name to "FAT32", and that alone turns the reason into a note.
    VolumeInfo odd;
    odd.Device = "\\Device\\CBFS1";
    odd.FileSystem = "CBFS";
    odd.Asked = true;
    VolumeInfo cbfsFat = odd;
    cbfsFat.FileSystem = "FAT32";
    VolumeInfo ntfsNote = disk("ReFS-ish");

    struct Case {
        const char* name;
        VolumeInfo vi;
        std::string reason, note;
    };
    const std::vector<Case> cases = {
        {"plain NTFS disk", disk(), "", ""},
        {"FUSE", fuse,
         "cloud or virtual drive: file system \"FUSE-rclone\" is a FUSE file system (WinFsp's FUSE layer: rclone "
         "mount, "
         "sshfs-win, ...)" +
             tail,
         ""},
        {"program file system on a disk device", fuseOnDisk, "",
         "a rule would make it list-only (file system \"fuse-x\" is a FUSE file system (WinFsp's FUSE layer: rclone "
         "mount, sshfs-win, ...)), but its device \\Device\\HarddiskVolume4 is a disk: read"},
        {"Google Drive label", gdrive,
         "cloud or virtual drive: label \"Google Drive\" (Google Drive for desktop) on the device "
         "\\Device\\Volume{bb}, "
         "which is not a disk, file system \"FAT32\"" +
             tail,
         ""},
        {"WinFsp driver loaded", winfsp,
         "cloud or virtual drive: its device \\Device\\Volume{cc} is " + U +
             ", and the driver WinFsp-x64.sys is loaded, file system \"NTFS\"" + tail,
         ""},
        {"user-mode device the mount manager knows, no driver", umKnown, "",
         "file system \"NTFS\" on \\Device\\Volume{cc}, a volume the mount manager knows (\\\\?\\Volume{cc}\\) and no "
         "WinFsp / Dokan driver is loaded: read as a local disk"},
        {"user-mode device unknown to the mount manager", umUnknown,
         "cloud or virtual drive: its device \\Device\\Volume{cc} is " + U +
             " that the mount manager does not know, file system \"NTFS\"" + tail,
         ""},
        {"user-mode device without volume information", umNoFS,
         "cloud or virtual drive: its device \\Device\\Volume{dd} is " + U +
             " that the mount manager does not know, file system \"\"" + tail,
         ""},
        {"unknown device, odd file system, unknown volume", odd,
         "cloud or virtual drive: file system \"CBFS\" is not a disk file system, its device \\Device\\CBFS1 is not a "
         "disk and the mount manager does not know the volume (a program serves it)" +
             tail,
         ""},
        {"disk file system on a device that is no disk", cbfsFat, "",
         "file system \"FAT32\" on the device \\Device\\CBFS1, which is not a disk device: read as a local disk (a "
         "disk "
         "file system name; a program-served drive such as CBFS, which answers FAT32 by default, cannot be told from a "
         "disk this way)"},
        {"odd file system on a disk", ntfsNote, "",
         "file system \"ReFS-ish\" is not one Windows mounts itself, read as a local disk (device "
         "\\Device\\HarddiskVolume4, mount manager volume \\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\)"},
    };
    for (const auto& c : cases) {
        ReasonNote rn = virtualDriveReason(c.vi);
        EXPECT_EQ(rn.reason, c.reason) << c.name;
        EXPECT_EQ(rn.note, c.note) << c.name;
    }
}

// Follows single volumes through driveRecordOf and checks how the type, the volume and the set of
// system drives decide three separate things: whether the drive is listed, whether its contents
// are read, and whether it is an NTFS data drive. NotDataDrive holds the reason for the last one
// when the answer is no.
TEST(Records, ProtectedDataAndVirtualDisks) {
    LogCapture log;
    // Copies the volume when called, so the later changes to vhd reach only the records made after
    // them.
    auto vol = [](VolumeInfo vi) { return [vi](const std::string&) { return vi; }; };
    VolumeInfo fuse = disk("FUSE");
    // Both device fields move off the disk: a FUSE name on a disk device would be read, as the
    // fuseOnDisk row shows, and there would be no rule for the system drive to overrule.
    fuse.Device = fuse.ServedBy = "\\Device\\Volume{ee}";

    // The rule that would make the system drive list-only keeps it read.
    DriveRecord sys = driveRecordOf("c", driveFixed, vol(fuse), {"C"}, {}, "C");
    EXPECT_TRUE(sys.InDriveList);
    EXPECT_TRUE(sys.ContentsRead);
    EXPECT_EQ(sys.Reason, "");
    EXPECT_EQ(sys.Note.rfind("a rule would have made it list-only (cloud or virtual drive: file system \"FUSE\"", 0),
              0u)
        << sys.Note;
    EXPECT_NE(sys.Note.find("), but it is the system or Windows drive: read"), std::string::npos);
    EXPECT_NE(log.text.find("WARNING drive C: a rule would have made it list-only"), std::string::npos);
    EXPECT_EQ(sys.NotDataDrive, "the system drive (WindowsNTFSMetadataFiles reads it)");

    // The same volume as above under a letter outside the set {"C"}. It stays in the drive list
    // though its contents are not read, so the two flags must not be taken for one.
    DriveRecord cloud = driveRecordOf("G", driveFixed, vol(fuse), {"C"}, {}, "C");
    EXPECT_TRUE(cloud.InDriveList);
    EXPECT_FALSE(cloud.ContentsRead);
    EXPECT_EQ(cloud.NotDataDrive, "not read (" + cloud.Reason + ")");
    EXPECT_FALSE(cloud.NTFSDataDrive);

    VolumeInfo usb = disk();
    usb.BusAsked = true;
    usb.BusType = 7;
    DriveRecord u = driveRecordOf("E", driveFixed, vol(usb), {}, {}, "C");
    EXPECT_EQ(u.BusType, "usb");
    EXPECT_EQ(u.NotDataDrive,
              "on a removable bus (usb): a removable disk that reports itself as fixed, such as the responder's own");

    // The backing path starts with a volume name, not a share, so in the first record only the
    // flags can say that the disk is remote. 0x18 contains the bit 0x8 and takes the drive out of
    // the list; 0x10 does not, and the drive is read and counts as a data drive.
    VolumeInfo vhd = disk();
    vhd.BusAsked = true;
    vhd.BusType = 15;
    vhd.VirtualDiskAsked = true;
    vhd.VirtualDiskFlags = 0x18;
    vhd.VirtualDiskBacking = "\\\\?\\Volume{ff}\\vms\\disk.vhdx";
    DriveRecord remote = driveRecordOf("V", driveFixed, vol(vhd), {}, {}, "C");  // flag 0x8: remote
    EXPECT_FALSE(remote.InDriveList);
    EXPECT_EQ(remote.VirtualDiskFlags, "0x18");
    EXPECT_EQ(remote.Reason,
              "virtual disk whose backing file is on a share (\\\\?\\Volume{ff}\\vms\\disk.vhdx): shares are not read "
              "(issue #102)");
    EXPECT_EQ(remote.NotDataDrive, "not in the drive list (" + remote.Reason + ")");
    vhd.VirtualDiskFlags = 0x10;
    DriveRecord local = driveRecordOf("V", driveFixed, vol(vhd), {}, {}, "C");
    EXPECT_TRUE(local.ContentsRead);
    EXPECT_TRUE(local.NTFSDataDrive);
    vhd.VirtualDiskBacking = "\\\\?\\UNC\\server\\vms\\disk.vhdx";
    EXPECT_FALSE(driveRecordOf("V", driveFixed, vol(vhd), {}, {}, "C").InDriveList);
    // ... unless it is the system drive.
    EXPECT_TRUE(driveRecordOf("V", driveFixed, vol(vhd), {"V"}, {}, "C").ContentsRead);

    // A volume that could not be asked is still read. It has no file system name, hence the empty
    // brackets in "not NTFS ()", and the error is passed on in VolumeError.
    VolumeInfo failed;
    failed.Device = "\\Device\\HarddiskVolume8";
    failed.Error = "GetVolumeInformationW: The device is not ready.";
    DriveRecord nf = driveRecordOf("D", driveFixed, vol(failed), {}, {}, "C");
    EXPECT_TRUE(nf.ContentsRead);
    EXPECT_EQ(nf.NotDataDrive, "not NTFS ()");
    EXPECT_EQ(nf.VolumeError, failed.Error);

    // For an undecided drive the volume callback must not be called at all, which the counter
    // checks. The drive is still listed and read; it is only kept from being a data drive.
    int asked = 0;
    DriveRecord und = driveRecordOf(
        "M", driveUndecided,
        [&](const std::string&) {
            ++asked;
            return VolumeInfo();
        },
        {}, {}, "C");
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(und.InDriveList);
    EXPECT_TRUE(und.ContentsRead);
    EXPECT_EQ(und.Type, "undecided");
    EXPECT_EQ(und.NotDataDrive, "its device is not known");

    // Everything but Device is that of a plain NTFS disk, so the subst target alone rules it out
    // as a data drive. The "C:" in the reason comes from that target.
    VolumeInfo subst = disk();
    subst.Device = "\\??\\C:\\data";
    EXPECT_EQ(driveRecordOf("S", driveFixed, vol(subst), {}, {}, "C").NotDataDrive, "a subst drive (a folder of C:)");
}

// Gives each test a drive state of its own with C as the protected and system drive. The tests
// fill it in a fixed order: localDrives, then findUserModeVolumes, then findListOnlyVolumes,
// because the later searches are matched against what the earlier ones found.
class DriveState : public ::testing::Test {
protected:
    // The volume calls are replaced first, so that resetDrives and installDriveState already run
    // with these answers and not with those of the machine running the test.
    void SetUp() override {
        platform::volumes().protectedDrivesOf = [] { return std::set<std::string>{"C"}; };
        platform::volumes().volumeOfPath = [](const std::string&) { return std::string(); };
        platform::volumes().systemDriveLetterOf = [] { return std::string("C"); };
        resetDrives();
        installDriveState();
    }
    void TearDown() override {
        resetDrives();
        SetOwnPaths("", "", "");
    }
    // Put back after TearDown, with what installDriveState set.
    platform::ScopedOverride<platform::VolumeCalls> volumes_{platform::volumes()};
    // Declared after volumes_, so it is destroyed before it.
    testhooks::CollectorHooksScope hooks_;
};

// Before localDrives has run there is no report, and the lookups give a pair of empty strings. The
// two environment entries still exist with an empty value: the name and "=" are there in either
// case.
TEST_F(DriveState, BeforeTheListingNothingIsKnown) {
    std::string out;
    EXPECT_FALSE(DrivesReport(out));
    EXPECT_EQ(listOnlyDriveOf("G/x"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(listOnlyVolumeOf("\\\\?\\Volume{aa}\\x"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(drives::listOnlyDrivesEnv(), "WL_LIST_ONLY_DRIVES=");
    EXPECT_EQ(drives::listOnlyVolumesEnv(), "WL_LIST_ONLY_VOLUMES=");
    EXPECT_TRUE(ntfsDataDrives().empty());
}

// Runs the three searches over one drive state. Drive W is served by WinFsp, device D2 is on no
// drive letter, and one NTFS volume has neither a letter nor a reason to be list-only. What
// already belongs to a letter must not turn up a second time as a volume without one.
TEST_F(DriveState, VolumeSearches) {
    LogCapture log;
    VolumeInfo c = disk();
    c.Device = "\\Device\\HarddiskVolume1";
    c.GUIDPath = "\\\\?\\Volume{c0000000-0000-0000-0000-000000000000}\\";
    VolumeInfo w;  // a WinFsp drive letter
    w.Device = "\\Device\\Volume{W1}";
    w.FileSystem = "WinFsp-NTFS";
    localDrives(
        {"C", "W"}, [](const std::string&) { return driveFixed; },
        [&](const std::string& n) { return n == "C" ? c : w; });

    // The device is spelled volume{w1} here and Volume{W1} on drive W, so the match has to ignore
    // case. Names and an error come back together: the names found so far are used, and the error
    // gets its own key in the report.
    findUserModeVolumes([] {
        return std::make_pair(std::vector<std::string>{"\\Device\\volume{w1}", "\\Device\\Volume{D2}"},
                              newError("\\Device has more than 64 pages of objects: listed in part"));
    });
    // Keeps the device HarddiskVolume4 from disk(), while c was moved to HarddiskVolume1, so the
    // two are different volumes. It is reported but not list-only, which is why only the Dokan
    // volume is in the environment entry below.
    VolumeInfo folderNTFS = disk();
    folderNTFS.GUIDPath = "\\\\?\\Volume{F0000000-0000-0000-0000-00000000000A}\\";
    VolumeInfo dokan;
    dokan.GUIDPath = "\\\\?\\Volume{D2000000-0000-0000-0000-00000000000B}\\";
    dokan.Device = "\\Device\\Volume{D2}";
    dokan.FileSystem = "Dokan";
    dokan.Asked = true;
    // c is returned here as well, but it is the volume of drive C and is left out of the volumes
    // without a letter: the report has two, not three.
    findListOnlyVolumes([&] { return std::vector<VolumeInfo>{c, folderNTFS, dokan}; });

    EXPECT_EQ(drives::listOnlyDrivesEnv(), "WL_LIST_ONLY_DRIVES=W:");
    EXPECT_EQ(drives::listOnlyVolumesEnv(), "WL_LIST_ONLY_VOLUMES=Volume{d2000000-0000-0000-0000-00000000000b}");
    auto [vol, why] = listOnlyVolumeOf("\\\\?\\Volume{D2000000-0000-0000-0000-00000000000B}\\dir\\f.txt");
    EXPECT_EQ(vol, "Volume{D2000000-0000-0000-0000-00000000000B}");
    EXPECT_EQ(why.rfind("on Volume{D2000000-0000-0000-0000-00000000000B}, cloud or virtual drive: file system "
                        "\"Dokan\" is a Dokan file system",
                        0),
              0u);
    // A leading slash and a small letter are accepted, and so is the letter alone. "Wx" is a
    // longer first part that merely begins with W, and must not count as the drive.
    EXPECT_EQ(listOnlyDriveOf("/w/Users").first, "W");
    EXPECT_EQ(listOnlyDriveOf("W").second.rfind("on W:, cloud or virtual drive: ", 0), 0u);
    EXPECT_EQ(listOnlyDriveOf("Wx/y").first, "");

    std::string out;
    ASSERT_TRUE(DrivesReport(out));
    // An ordered JSON type is needed to check the order of the keys; one that sorts them would
    // hide a change in it.
    OrderedJson j = OrderedJson::parse(out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"drives", "user_mode_volumes", "user_mode_volumes_error",
                                              "volumes_without_drive_letter"}));
    ASSERT_EQ(j["user_mode_volumes"].size(), 2u);
    EXPECT_EQ(j["user_mode_volumes"][0]["drive"], "W");
    EXPECT_EQ(j["user_mode_volumes"][0]["note"], "the volume of drive W:");
    EXPECT_FALSE(j["user_mode_volumes"][1].contains("drive"));
    EXPECT_EQ(j["user_mode_volumes"][1]["note"], kUserModeVolumeNoDrive);
    EXPECT_EQ(j["user_mode_volumes_error"], "\\Device has more than 64 pages of objects: listed in part");
    ASSERT_EQ(j["volumes_without_drive_letter"].size(), 2u);
    EXPECT_EQ(j["volumes_without_drive_letter"][0]["volume_guid_path"], folderNTFS.GUIDPath);
    // The volume is NTFS on a disk and still not a data drive: having no letter is enough.
    EXPECT_EQ(j["volumes_without_drive_letter"][0]["ntfs_data_drive"], false);
    EXPECT_EQ(j["volumes_without_drive_letter"][0]["not_ntfs_data_drive"], kUnletteredNotDataDrive);
    EXPECT_EQ(j["volumes_without_drive_letter"][1]["file_system"], "Dokan");
    // One line for the device on no drive, one for the listing error; none for W's.
    EXPECT_NE(log.text.find("volume \\Device\\Volume{D2}: served by a program"), std::string::npos);
    EXPECT_EQ(log.text.find("volume \\Device\\volume{w1}:"), std::string::npos);
    EXPECT_NE(log.text.find("the WinFsp / Dokan volumes could not be listed (\\Device has more than 64 pages"),
              std::string::npos);
    EXPECT_EQ(out.back(), '}');
}

// The device listing fails outright, and the only volume enumerated is the one of drive C. The two
// empty results are reported differently: user_mode_volumes stays as an empty array beside its
// error, while volumes_without_drive_letter is not written at all.
TEST_F(DriveState, FailedDeviceListingAndLetteredVolumes) {
    VolumeInfo c = disk();
    localDrives(
        {"C"}, [](const std::string&) { return driveFixed; }, [&](const std::string&) { return c; });
    findUserModeVolumes([] {
        return std::make_pair(std::vector<std::string>{},
                              newError("NtOpenDirectoryObject(\\Device): NTSTATUS 0xc0000022"));
    });
    findListOnlyVolumes([&] { return std::vector<VolumeInfo>{c}; });
    std::string out;
    ASSERT_TRUE(DrivesReport(out));
    OrderedJson j = OrderedJson::parse(out);
    EXPECT_TRUE(j["user_mode_volumes"].is_array());
    EXPECT_TRUE(j["user_mode_volumes"].empty());
    EXPECT_EQ(j["user_mode_volumes_error"], "NtOpenDirectoryObject(\\Device): NTSTATUS 0xc0000022");
    EXPECT_FALSE(j.contains("volumes_without_drive_letter"));
}

TEST(VolumeNames, GUIDNames) {
    EXPECT_EQ(volumeGUIDName("\\\\?\\Volume{AB-CD}\\x"), "volume{ab-cd}");
    EXPECT_EQ(volumeGUIDName("\\??\\Volume{AB}"), "volume{ab}");
    EXPECT_EQ(volumeGUIDName("Volume{AB"), "");
    EXPECT_EQ(volumeGUIDName("C:\\Volume{AB}"), "");
}

// ---- layouts ----

void putLE(std::string& b, size_t off, uint64_t v, int n) {
    // Writes the lowest byte first: 0x105 over two bytes becomes 05 01. Bits above the n bytes are
    // dropped. The range from off to off + n has to lie within b, because operator[] does not grow
    // the string.
    for (int i = 0; i < n; ++i) b[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Takes 2 * size + 2 bytes, the last two being the terminator. Returning off lets a caller write
// the text and form its address in one expression, such as base + putWide(b, 200, ...).
size_t putWide(std::string& b, size_t off, const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) putLE(b, off + 2 * i, s[i], 2);
    putLE(b, off + 2 * s.size(), 0, 2);
    return off;
}

// The bytes are laid out as if they stood at address base, so a pointer in them is base plus an
// offset. Both pointer sizes are tried in the same build, as the size is an argument of the
// parser.
TEST(Layouts, StorageDependency) {
    const uint64_t base = 0x10000;
    for (int ptr : {4, 8}) {
        // The second pointer lies two pointer sizes after the first: 44 + 2 * 4 = 52 and 48 + 2 *
        // 8 = 64. With 8-byte pointers the first one starts at 48, which is 44 rounded up to a
        // multiple of 8.
        const size_t hostOff = ptr == 4 ? 44 : 48, relOff = ptr == 4 ? 52 : 64;
        std::string b(4096, '\0');
        // Three 4-byte fields lead the buffer. The first must be 2 and the second not 0, as the v1
        // and none copies below show; the third comes back as the flags.
        putLE(b, 0, 2, 4);
        putLE(b, 4, 1, 4);
        putLE(b, 8, 0x8, 4);
        putLE(b, hostOff, base + putWide(b, 200, u"\\\\?\\UNC\\srv\\vms\\"), ptr);
        putLE(b, relOff, base + putWide(b, 400, u"disk.vhdx"), ptr);
        Dependency d = parseStorageDependency(b, base, ptr);
        ASSERT_TRUE(d.ok) << ptr;
        EXPECT_EQ(d.flags, 0x8u);
        EXPECT_EQ(d.backing, "\\\\?\\UNC\\srv\\vms\\disk.vhdx");

        // Offset 8192 is past the 4096 bytes. A pointer that cannot be followed loses only its own
        // part of the path, and the other part is still returned.
        std::string outside = b;
        putLE(outside, hostOff, base + 8192, ptr);
        EXPECT_EQ(parseStorageDependency(outside, base, ptr).backing, "disk.vhdx") << ptr;
        // Offset 201 is inside the buffer, but not at an even address, so the 16-bit text there is
        // not read.
        std::string odd = b;
        putLE(odd, hostOff, base + 201, ptr);
        EXPECT_EQ(parseStorageDependency(odd, base, ptr).backing, "disk.vhdx") << ptr;
        // The name at 400 takes 18 bytes and its terminator two more. Cut at 410, only "disk." is
        // left with no terminator, and the part is dropped whole, not returned shortened.
        std::string unterminated = b.substr(0, 410);
        putLE(unterminated, relOff, base + 400, ptr);
        EXPECT_EQ(parseStorageDependency(unterminated, base, ptr).backing, "\\\\?\\UNC\\srv\\vms\\") << ptr;

        std::string v1 = b;
        putLE(v1, 0, 1, 4);
        EXPECT_FALSE(parseStorageDependency(v1, base, ptr).ok);
        std::string none = b;
        putLE(none, 4, 0, 4);
        EXPECT_FALSE(parseStorageDependency(none, base, ptr).ok);
        // The buffer has to reach the end of the second pointer: 55 bytes are refused and 56
        // accepted with 4-byte pointers, 71 and 72 with 8-byte ones. At the accepted size both
        // texts lie outside the bytes, so ok does not depend on them.
        EXPECT_FALSE(parseStorageDependency(b.substr(0, relOff + ptr - 1), base, ptr).ok);
        EXPECT_TRUE(parseStorageDependency(b.substr(0, relOff + ptr), base, ptr).ok);
    }
}

TEST(Layouts, ObjectDirectoryNames) {
    const uint64_t base = 0x400000;
    for (int ptr : {4, 8}) {
        // An entry is two counted strings of us bytes each, so entry i starts at i * 2 * us; with
        // 8-byte pointers entry 3 is at 96. The seven entries end at 224 at most, below the first
        // name at 300. Only the first string of an entry is filled in.
        const size_t us = ptr == 8 ? 16 : 8, bufOff = ptr == 8 ? 8 : 4;
        std::string b(1024, '\0');
        // The length is in bytes and leaves out the terminator, the size after it includes it:
        // "HarddiskVolume1" has 15 characters and gives 30 and 32.
        auto entry = [&](size_t i, const std::u16string& name, size_t at) {
            putWide(b, at, name);
            putLE(b, i * 2 * us, name.size() * 2, 2);
            putLE(b, i * 2 * us + 2, name.size() * 2 + 2, 2);
            putLE(b, i * 2 * us + bufOff, base + at, ptr);
        };
        entry(0, u"HarddiskVolume1", 300);
        entry(1, u"Volume{AB-12}", 400);
        entry(2, u"volume{cd}", 500);
        // An entry whose name points outside the bytes is skipped.
        putLE(b, 3 * 2 * us, 20, 2);
        // 5000 is past the 1024 bytes. Entry 4 has to be found all the same: a bad pointer skips
        // one entry and does not end the list as the zero entry does.
        putLE(b, 3 * 2 * us + bufOff, base + 5000, ptr);
        entry(4, u"Volume{EF}", 600);
        // Entry 5 is all zero: the end.
        entry(6, u"Volume{after}", 700);
        putLE(b, 5 * 2 * us, 0, 2);
        putLE(b, 5 * 2 * us + bufOff, 0, ptr);
        // The prefix is matched without regard to case and only at the start of a name, so
        // HarddiskVolume1 is out. The names keep their own spelling behind \Device\.
        EXPECT_EQ(objectNames(b, base, ptr, "volume{"),
                  (std::vector<std::string>{"\\Device\\Volume{AB-12}", "\\Device\\volume{cd}", "\\Device\\Volume{EF}"}))
            << ptr;
    }
}

TEST(Layouts, DeviceObjectPages) {
    int calls = 0;
    std::vector<bool> restarts;
    // Plays a directory of n pages with one name each: the first n - 1 calls answer 0x105, which
    // makes the listing ask again, and call n answers last. Both counters are cleared for each
    // run. Only the first call may ask for a restart, or the listing would begin anew each time.
    auto pages = [&](uint32_t last, int n) {
        calls = 0;
        restarts.clear();
        return listDeviceObjects([&, last, n](bool restart, std::vector<std::string>& names) -> uint32_t {
            restarts.push_back(restart);
            names.push_back("\\Device\\Volume{" + std::to_string(++calls) + "}");
            return calls < n ? 0x105 : last;
        });
    };
    auto [all, err] = pages(0, 3);
    EXPECT_FALSE(err);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(restarts, (std::vector<bool>{true, false, false}));
    // 0x8000001A ends the listing as quietly as 0 does. 0xC0000022 below is an error, but the
    // names of both pages are kept beside it.
    auto [ended, err2] = pages(0x8000001A, 2);
    EXPECT_FALSE(err2);
    auto [part, err3] = pages(0xC0000022, 2);
    EXPECT_EQ(part.size(), 2u);
    EXPECT_EQ(err3.message(), "NtQueryDirectoryObject(\\Device): NTSTATUS 0xc0000022");
    // 0x105 is the answer every time here, so only the limit of 64 pages ends the loop.
    auto [many, err4] = pages(0x105, 1000);
    EXPECT_EQ(calls, 64);
    EXPECT_EQ(many.size(), 64u);
    EXPECT_EQ(err4.message(), "\\Device has more than 64 pages of objects: listed in part");
}

// The second callback never says that it is done, so only the limit can stop the loop. The volume
// from the first callback counts towards the 256, which makes the last one v255.
TEST(Layouts, VolumeEnumerationStopsAt256) {
    int n = 0;
    auto vols = enumerateVolumes(
        [&](std::string& s) {
            s = "v0";
            return true;
        },
        [&](std::string& s) {
            s = "v" + std::to_string(++n);
            return true;
        },
        [](const std::string& s) {
            VolumeInfo vi;
            vi.GUIDPath = s;
            return vi;
        });
    EXPECT_EQ(vols.size(), 256u);
    EXPECT_EQ(vols.back().GUIDPath, "v255");
    // When the first callback finds no volume, the other two are not called, so they may be null.
    EXPECT_TRUE(enumerateVolumes([](std::string&) { return false; }, nullptr, nullptr).empty());
}

}  // namespace
