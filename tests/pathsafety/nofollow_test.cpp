// The no-follow opens against the in-memory NT of fakent.h: which strategy
// opens a path, what the walk refuses, how failures are reported. These
// paths need reparse points and OBJ_DONT_REPARSE, which Wine lacks, so they
// run against the fake natively and under Wine alike.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "fakent.h"

using namespace wl;
using namespace wl::pathsafety;
using fakent::FakeNT;

namespace {

const std::string kVol = "\\Device\\HarddiskVolume3";

// C: on \Device\HarddiskVolume3 with C:\Users\me\f.txt.
struct Machine : FakeNT {
    Machine() {
        volume(kVol, "C");
        at(kVol, "Users\\me\\f.txt").size = 11;
    }
};

std::string causeOf(const Error& e) {
    const PathError* pe = e.as<PathError>();
    return pe ? pe->err.message() : "(not a path error)";
}

long codeOf(const Error& e) {
    if (auto s = e.as<SysError>()) return s->code;
    return -1;
}

TEST(NoFollow, NewSystemOpensWithOneCall) {
    Machine m;
    m.build = 17763;
    NtHandle h;
    ASSERT_FALSE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h));
    ASSERT_EQ(m.creates.size(), 1u);
    EXPECT_EQ(m.creates[0].root, "");
    EXPECT_EQ(m.creates[0].name, kVol + "\\Users\\me\\f.txt");
    EXPECT_EQ(m.creates[0].flags, kObjDontReparse | kObjCaseInsensitive);
    EXPECT_EQ(m.creates[0].access, kGenericRead | kSynchronize | kFileReadAttributes);
    EXPECT_EQ(m.creates[0].options, kFileSynchronousIoNonalert);
    platform::nt().closeHandle(h);
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST(NoFollow, JunctionOnTheWayIsRefused) {
    for (uint32_t build : {17763u, 7601u, 2600u}) {
        Machine m;
        m.build = build;
        m.at(kVol, "Data\\a.txt");
        m.junction(m.at(kVol, "Users\\me\\Docs", 0x10), kVol + "\\Data");
        NtHandle h;
        Error e = openNoFollow("C:\\Users\\me\\Docs\\a.txt", kGenericRead, kShareAll, 0, h);
        ASSERT_TRUE(e.is(errReparseOnTheWay)) << build << ": " << e.message();
        EXPECT_EQ(e.message(), "open C:\\Users\\me\\Docs\\a.txt: " + errReparseOnTheWay.message());
        // The walk looked at the junction itself and stopped there.
        EXPECT_EQ(m.creates.back().name, "Docs") << build;
        EXPECT_EQ(m.openHandles(), 0u) << build;
        EXPECT_EQ(m.badCloses, 0) << build;
        // The junction itself is opened as the object it is.
        ASSERT_FALSE(openNoFollow("C:\\Users\\me\\Docs", kFileReadAttributes, kShareAll,
                                  kFileOpenReparsePoint | kFileOpenForBackupIntent, h))
            << build;
        platform::nt().closeHandle(h);
    }
}

TEST(NoFollow, OldSystemWalksEveryElement) {
    Machine m;
    m.build = 7601;
    NtHandle h;
    ASSERT_FALSE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : m.creates) {
        got.push_back({c.root, c.name});
        EXPECT_EQ(c.flags, kObjCaseInsensitive);
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {"", kVol + "\\"}, {kVol, "Users"}, {kVol + "\\Users", "me"}, {kVol + "\\Users\\me", "f.txt"}};
    EXPECT_EQ(got, want);
    // The last element is opened as itself first, with the caller's access.
    EXPECT_EQ(m.creates.back().options, kFileOpenReparsePoint | kFileSynchronousIoNonalert);
    platform::nt().closeHandle(h);
    // The volume root itself: one open, as the object itself.
    m.creates.clear();
    ASSERT_FALSE(openNoFollow("C:\\", kFileListDirectory, kShareAll, kFileDirectoryFile, h));
    ASSERT_EQ(m.creates.size(), 1u);
    EXPECT_EQ(m.creates[0].name, kVol + "\\");
    EXPECT_EQ(m.creates[0].options, kFileDirectoryFile | kFileOpenReparsePoint | kFileSynchronousIoNonalert);
    platform::nt().closeHandle(h);
    EXPECT_EQ(m.openHandles(), 0u);
}

// Where "\Device\HarddiskVolumeN\" opens the volume device rather than its
// root directory (Wine does), the walk starts at the drive's DOS name; it
// still looks at every element itself. A SUBST drive, whose DOS name leads
// below the root, and a path without a drive get no such start: refused.
TEST(NoFollow, WalkStartsAtTheDriveWhereTheDeviceRootIsNoDirectory) {
    Machine m;
    m.build = 7601;
    m.deviceRootIsDevice = true;
    m.dosDevices["s:"] = "\\??\\C:\\Users\\";
    m.dosDevices["volume{abc}"] = kVol;
    m.junction(m.at(kVol, "Users\\me\\Docs", 0x10), kVol + "\\Users");
    NtHandle h;
    Error err = openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h);
    ASSERT_FALSE(err) << err.message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : m.creates) {
        got.push_back({c.root, c.name});
        EXPECT_EQ(c.flags, kObjCaseInsensitive);
    }
    std::vector<std::pair<std::string, std::string>> want = {{"", kVol + "\\"},
                                                             {"", "\\??\\C:\\"},
                                                             {kVol, "Users"},
                                                             {kVol + "\\Users", "me"},
                                                             {kVol + "\\Users\\me", "f.txt"}};
    EXPECT_EQ(got, want);
    platform::nt().closeHandle(h);
    // The root itself, as a directory to list.
    ASSERT_FALSE(openNoFollow("C:\\", kFileListDirectory, kShareAll, kFileDirectoryFile, h));
    platform::nt().closeHandle(h);
    struct Case {
        const char* path;
        bool refused;
    } cases[] = {
        {"C:\\Users\\me\\Docs\\x", true},
        {"S:\\me\\f.txt", true},
        {"\\\\?\\Volume{abc}\\Users\\me\\f.txt", true},
    };
    for (const auto& c : cases) {
        Error e = openNoFollow(c.path, kGenericRead, kShareAll, 0, h);
        EXPECT_EQ(e.is(errReparseOnTheWay), c.refused) << c.path << ": " << e.message();
    }
    EXPECT_EQ(m.openHandles(), 0u);
    EXPECT_EQ(m.badCloses, 0);
}

TEST(NoFollow, DirectoryWithoutTraverseRightIsEntered) {
    // "me" denies attribute reads: the walk reads its entry through the
    // parent and enters it with the first access it is given.
    struct Case {
        uint32_t allowed;
        uint32_t enteredWith;
    } cases[] = {
        {kFileTraverse, kFileTraverse}, {kReadControl, kReadControl}, {kFileListDirectory, kFileListDirectory}};
    for (const auto& c : cases) {
        Machine m;
        m.build = 7601;
        fakent::Node& me = m.at(kVol, "Users\\me", 0x10);
        me.denied = true;
        me.allowed = c.allowed;
        NtHandle h;
        ASSERT_FALSE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h)) << c.allowed;
        platform::nt().closeHandle(h);
        bool entered = false;
        for (const auto& cr : m.creates)
            if (cr.name == "me" && cr.access == c.enteredWith) entered = true;
        EXPECT_TRUE(entered) << c.allowed;
        EXPECT_EQ(m.openHandles(), 0u);
    }
    // Nothing allowed: the last status (access denied) is the answer.
    Machine m;
    m.build = 7601;
    m.at(kVol, "Users\\me", 0x10).denied = true;
    NtHandle h;
    Error e = openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h);
    EXPECT_EQ(codeOf(e), 5) << e.message();
}

TEST(NoFollow, DeniedLinkOnTheWayIsRefused) {
    // A junction that denies attribute reads is recognised from its entry.
    Machine m;
    m.build = 7601;
    m.at(kVol, "Data\\a.txt");
    fakent::Node& j = m.at(kVol, "Users\\me", 0x10);
    m.junction(j, kVol + "\\Data");
    j.denied = true;
    j.allowed = kFileTraverse;
    NtHandle h;
    Error e = openNoFollow("C:\\Users\\me\\a.txt", kGenericRead, kShareAll, 0, h);
    EXPECT_TRUE(e.is(errReparseOnTheWay)) << e.message();
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST(NoFollow, FileLinkOnTheWay) {
    // A symbolic link to a file where a directory is expected: opened as a
    // file, seen to be a link, refused as such; a plain file on the way is
    // "path not found".
    Machine m;
    m.build = 7601;
    fakent::Node& l = m.at(kVol, "Users\\link");
    l.attrs = 0x20 | kAttrReparsePoint;
    l.tag = kTagSymlink;
    NtHandle h;
    EXPECT_TRUE(openNoFollow("C:\\Users\\link\\x", kGenericRead, kShareAll, 0, h).is(errReparseOnTheWay));
    Error e = openNoFollow("C:\\Users\\me\\f.txt\\x", kGenericRead, kShareAll, 0, h);
    EXPECT_EQ(codeOf(e), 3) << e.message();
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST(NoFollow, PlacesOutsideLocalVolumesAreNotOpened) {
    Machine m;
    m.volume("\\Device\\Mup\\;N:0000\\srv\\share", "N");
    m.dosDevices["s:"] = "\\Device\\LanmanRedirector\\;S:0\\srv\\x";
    m.dosDevices["w:"] = "\\Device\\WinFsp.Mup\\x";
    m.dosDevices["u:"] = "\\Device\\Serial0";
    const char* paths[] = {"N:\\x",
                           "S:\\x",
                           "W:\\x",
                           "U:\\x",
                           "Q:\\x",  // no device at all
                           "\\\\server\\share\\x",
                           "\\\\?\\UNC\\server\\share\\x",
                           "\\Device\\Harddisk0\\Partition1\\x",
                           "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1",
                           "\\Device\\Mup\\srv\\share",
                           "\\\\?\\Volume{unknown}\\x",
                           "relative\\x"};
    for (const char* p : paths) {
        NtHandle h;
        Error e = openNoFollow(p, kGenericRead, kShareAll, 0, h);
        EXPECT_TRUE(e.is(errNotOnLocalVolume)) << p << ": " << e.message();
        EXPECT_TRUE(e.is(errDeviceNotAllowed));
    }
    EXPECT_TRUE(m.creates.empty());
}

TEST(NoFollow, UserModeVolumes) {
    const std::string dev = "\\Device\\Volume{4a5b}";
    {
        // Without the do-not-reparse attribute nothing is tried.
        FakeNT m;
        m.build = 7601;
        m.volume(dev, "G");
        m.at(dev, "f.txt");
        NtHandle h;
        EXPECT_TRUE(openNoFollow("G:\\f.txt", kGenericRead, kShareAll, 0, h).is(errReparseOnTheWay));
        EXPECT_TRUE(m.creates.empty());
    }
    {
        FakeNT m;
        m.build = 17763;
        m.volume(dev, "G");
        m.at(dev, "f.txt");
        NtHandle h;
        ASSERT_FALSE(openNoFollow("G:\\f.txt", kGenericRead, kShareAll, 0, h));
        platform::nt().closeHandle(h);
        EXPECT_EQ(m.creates.size(), 1u);
        EXPECT_EQ(ntPathOn("G:\\f.txt", noFollowDriveDevice, volumeDeviceOf).kind, 2);
    }
}

TEST(NoFollow, NativePaths) {
    FakeNT m;
    m.dosDevices["c:"] = kVol;
    m.dosDevices["z:"] = "\\??\\C:\\data\\";
    m.dosDevices["y:"] = "\\??\\Z:\\sub";
    m.dosDevices["volume{abc}"] = "\\Device\\HarddiskVolume7";
    m.dosDevices["v:"] = "\\Device\\CdRom0";
    struct Case {
        const char* path;
        const char* native;
        int kind;
    } cases[] = {
        {"C:\\Windows\\x", "\\Device\\HarddiskVolume3\\Windows\\x", 1},
        {"c:\\", "\\Device\\HarddiskVolume3\\", 1},
        {"\\\\?\\C:\\Windows", "\\Device\\HarddiskVolume3\\Windows", 1},
        {"Z:\\x", "\\Device\\HarddiskVolume3\\data\\x", 1},
        {"Y:\\x", "\\Device\\HarddiskVolume3\\data\\sub\\x", 1},
        {"\\\\?\\Volume{abc}\\w", "\\Device\\HarddiskVolume7\\w", 1},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\w", "\\Device\\HarddiskVolume2\\w", 1},
        {"V:\\setup.exe", "\\Device\\CdRom0\\setup.exe", 1},
        {"\\Device\\Volume{1}\\x", "\\Device\\Volume{1}\\x", 2},
        {"\\Device\\HarddiskVolume2", "\\Device\\HarddiskVolume2\\", 1},
        {"\\Device\\Harddisk0\\Partition1\\x", "", 0},
        {"\\Device\\Null\\x", "", 0},
    };
    for (const auto& c : cases) {
        NativePath np = ntPathOn(c.path, noFollowDriveDevice, volumeDeviceOf);
        EXPECT_EQ(np.path, c.native) << c.path;
        EXPECT_EQ(np.kind, c.kind) << c.path;
    }
    // The drive list, once made, decides which drives have a device.
    driveListDeviceOf = [](const std::string& letter) {
        DriveListDevice d;
        d.listExists = true;
        d.found = letter == "C" || letter == "D" || letter == "E";
        d.inDriveList = letter != "D";
        if (letter == "E") d.device = "\\Device\\HarddiskVolume9";
        return d;
    };
    EXPECT_EQ(ntPathOn("C:\\x", noFollowDriveDevice, volumeDeviceOf).path, "\\Device\\HarddiskVolume3\\x");
    EXPECT_EQ(ntPathOn("D:\\x", noFollowDriveDevice, volumeDeviceOf).kind, 0);
    EXPECT_EQ(ntPathOn("E:\\x", noFollowDriveDevice, volumeDeviceOf).path, "\\Device\\HarddiskVolume9\\x");
    EXPECT_EQ(ntPathOn("F:\\x", noFollowDriveDevice, volumeDeviceOf).kind, 0);
    // A chain of SUBST drives longer than 4 hops leads nowhere.
    m.dosDevices["k:"] = "\\??\\L:\\";
    m.dosDevices["l:"] = "\\??\\M:\\";
    m.dosDevices["m:"] = "\\??\\N:\\";
    m.dosDevices["n:"] = "\\??\\O:\\";
    m.dosDevices["o:"] = "\\??\\C:\\";
    driveListDeviceOf = [](const std::string&) { return DriveListDevice{}; };
    EXPECT_EQ(substBase("\\??\\K:\\", [&](const std::string& l) { return dosDeviceOfDrive(l); }).base, "");
    EXPECT_EQ(substBase("\\??\\N:\\x", [&](const std::string& l) { return dosDeviceOfDrive(l); }).base,
              "\\Device\\HarddiskVolume3\\x");
}

TEST(NoFollow, DotDotIsReportedThroughTheSystemsErrorText) {
    Machine m;
    m.build = 7601;
    NtHandle h;
    Error e = openNoFollow("C:\\Users\\..\\Windows", kGenericRead, kShareAll, 0, h);
    EXPECT_EQ(codeOf(e), 123) << e.message();
    EXPECT_EQ(causeOf(e), "Windows error 123");
    EXPECT_TRUE(m.creates.empty());
}

TEST(NoFollow, DontReparseRejectedOrIgnored) {
    {
        // The volume rejects the attribute: the walk runs, with the attribute.
        Machine m;
        m.build = 17763;
        m.rejectsDontReparse = true;
        NtHandle h;
        Error e = openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h);
        // Every create of the walk carries the attribute too, so the fake
        // rejects them as well: the first status is the answer.
        EXPECT_EQ(codeOf(e), 317) << e.message();
        EXPECT_GT(m.creates.size(), 1u);
        EXPECT_EQ(m.creates[1].flags & kObjDontReparse, kObjDontReparse);
    }
    {
        // Another failure of the single call settles the matter.
        Machine m;
        m.build = 17763;
        NtHandle h;
        Error e = openNoFollow("C:\\Users\\me\\nothere.txt", kGenericRead, kShareAll, 0, h);
        EXPECT_EQ(codeOf(e), 2) << e.message();
        EXPECT_EQ(m.creates.size(), 1u);
    }
}

TEST(NoFollow, FilteredLastElement) {
    // A deduplicated or cloud file (no name-surrogate bit) is reopened so
    // that its filter serves the content, and kept when it is the same file.
    for (bool sameFile : {true, false}) {
        Machine m;
        m.build = 7601;
        fakent::Node& f = m.at(kVol, "Users\\me\\dedup.bin");
        f.attrs = 0x20 | kAttrReparsePoint;
        f.tag = 0x80000013;
        f.newIdOnReopen = !sameFile;
        NtHandle h;
        Error e = openNoFollow("C:\\Users\\me\\dedup.bin", kGenericRead, kShareAll, 0, h);
        if (sameFile) {
            ASSERT_FALSE(e) << e.message();
            EXPECT_EQ(m.creates.back().options, kFileSynchronousIoNonalert);
            platform::nt().closeHandle(h);
        } else {
            EXPECT_TRUE(e.is(errReparseOnTheWay)) << e.message();
        }
        EXPECT_EQ(m.openHandles(), 0u);
    }
    // A link at the end is not opened through (only as itself).
    Machine m;
    m.build = 7601;
    m.junction(m.at(kVol, "Users\\me\\j", 0x10), kVol + "\\Users");
    NtHandle h;
    EXPECT_TRUE(openNoFollow("C:\\Users\\me\\j", kGenericRead, kShareAll, 0, h).is(errReparseOnTheWay));
    // Without the attribute-tag query the handle's attributes answer for
    // what is no reparse point: the way and a plain file open; a reparse
    // point of an unknown kind, or attributes that cannot be read at all,
    // count as a link.
    m.tagFails = true;
    ASSERT_FALSE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h));
    platform::nt().closeHandle(h);
    EXPECT_TRUE(openNoFollow("C:\\Users\\me\\j", kGenericRead, kShareAll, 0, h).is(errReparseOnTheWay));
    EXPECT_TRUE(openNoFollow("C:\\Users\\me\\j\\me\\f.txt", kGenericRead, kShareAll, 0, h).is(errReparseOnTheWay));
    {
        platform::ScopedOverride<platform::NtCalls> noInfo(platform::nt());
        platform::nt().handleInfo = [](NtHandle, HandleInfo&) { return newError("no information"); };
        EXPECT_TRUE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h).is(errReparseOnTheWay));
    }
    EXPECT_EQ(m.openHandles(), 0u);
}

// A collected Desktop\x.lnk that is a symbolic link to \\srv\share\x.lnk,
// and a placeholder whose contents are recalled when it is opened.
struct LinkAndPlaceholder : Machine {
    LinkAndPlaceholder() {
        volume("\\Device\\Mup");
        at("\\Device\\Mup", "srv\\share\\x.lnk").size = 999;
        fakent::Node& l = at(kVol, "Users\\me\\Desktop\\x.lnk");
        l.attrs = 0x20 | kAttrReparsePoint;
        l.tag = kTagSymlink;
        l.linkTo = "\\Device\\Mup\\srv\\share\\x.lnk";
        fakent::Node& p = at(kVol, "Users\\me\\Desktop\\cloud.docx");
        p.attrs = 0x20 | kAttrReparsePoint | 0x40000;  // recall on open
        p.tag = 0x9000001A;
        p.size = 5000;
    }
    // Every create of `name`: opened as the reparse point itself, no recall.
    bool openedOnlyAsItself(const std::string& name) const {
        for (const fakent::Create& c : creates) {
            if (paths::lowerASCII(c.name).find(paths::lowerASCII(name)) == std::string::npos) continue;
            if (!(c.options & kFileOpenReparsePoint) || !(c.options & kFileOpenNoRecall)) return false;
        }
        return true;
    }
};

// The stat of the system layer never follows the last element: the link and
// the placeholder are described by their own data, from their directory
// entries or, where those cannot be read, from handles opened as the reparse
// points themselves without a recall.
TEST(OwnStat, LinksAndPlaceholdersAreDescribedByTheirOwnData) {
    for (bool entries : {true, false}) {
        for (uint32_t build : {17763u, 7601u}) {
            LinkAndPlaceholder m;
            m.build = build;
            if (!entries) m.missing = {NtProc::QueryDirectoryFile};
            std::string what = std::string(entries ? "entries" : "handles") + " " + std::to_string(build);
            fs::FileInfo fi;
            ASSERT_FALSE(ownStat("C:\\Users\\me\\Desktop\\x.lnk", "x.lnk", fi)) << what;
            EXPECT_EQ(fi.name, "x.lnk");
            EXPECT_EQ(fi.size, 0) << what;
            EXPECT_EQ(fi.mode & fs::ModeType, fs::ModeSymlink) << what;
            ASSERT_TRUE(fi.sys.has_value());
            EXPECT_EQ(fi.sys->reparseTag, kTagSymlink) << what;
            ASSERT_FALSE(ownStat("C:\\Users\\me\\Desktop\\cloud.docx", "cloud.docx", fi)) << what;
            EXPECT_EQ(fi.size, 5000) << what;
            EXPECT_EQ(fi.sys->attributes, 0x20u | kAttrReparsePoint | 0x40000u) << what;
            // Neither is opened through: no SMB connection, no recall.
            EXPECT_TRUE(m.openedOnlyAsItself("x.lnk")) << what;
            EXPECT_TRUE(m.openedOnlyAsItself("cloud.docx")) << what;
            EXPECT_EQ(m.openHandles(), 0u) << what;
        }
    }
}

// The last element of the system layer's final open (CreateFileW of the
// whole path on Windows, the same decisions as here): a link in its place is
// refused without being followed; a file a filter serves is kept only when
// the filter hands out the same file.
TEST(OpenLastElement, WholePathOpensAreChecked) {
    struct Case {
        std::string rel;
        bool newIdOnReopen;
        NtStatus want;
    } cases[] = {
        {"Users\\me\\f.txt", false, 0},
        {"Users\\me\\Desktop\\x.lnk", false, kStatusReparsePointEncountered},
        {"Users\\me\\dedup.bin", false, 0},
        {"Users\\me\\dedup.bin", true, kStatusReparsePointEncountered},
    };
    for (const Case& c : cases) {
        LinkAndPlaceholder m;
        fakent::Node& d = m.at(kVol, "Users\\me\\dedup.bin");
        d.attrs = 0x20 | kAttrReparsePoint;
        d.tag = 0x80000013;
        d.newIdOnReopen = c.newIdOnReopen;
        NtOps ops = sysNT();
        std::string whole = kVol + "\\" + c.rel;
        ops.create = [&whole](NtHandle, const std::string&, uint32_t access, uint32_t sharing, uint32_t options,
                              uint32_t, NtHandle& out) {
            return ntCreateFileExact(kInvalidHandle, whole, access, sharing, options, 0, out);
        };
        NtHandle h = kInvalidHandle;
        NtStatus st = openLastElement(ops, kInvalidHandle, "", kGenericRead, kShareAll, 0, 0, h);
        EXPECT_EQ(st, c.want) << c.rel << " " << c.newIdOnReopen;
        if (!ntFailed(st)) platform::nt().closeHandle(h);
        ASSERT_FALSE(m.creates.empty());
        EXPECT_TRUE(m.creates[0].options & kFileOpenReparsePoint) << c.rel;
        // A link is never opened through (which would reach the share).
        if (c.rel.find("x.lnk") != std::string::npos) {
            for (const fakent::Create& cr : m.creates) EXPECT_TRUE(cr.options & kFileOpenReparsePoint) << c.rel;
        }
        EXPECT_EQ(m.openHandles(), 0u) << c.rel;
    }
}

TEST(NoFollow, MissingProcedures) {
    Machine m;
    m.missing = {NtProc::CreateFile};
    NtHandle h;
    EXPECT_TRUE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h).is(errNoFollowUnavailable));
    m.missing = {NtProc::GetVersion};
    m.restart();
    EXPECT_EQ(windowsBuild(), 0u);
    EXPECT_FALSE(dontReparseOK());
    m.missing = {NtProc::QueryDirectoryFile};
    NtDirEntry e;
    EXPECT_TRUE(dirEntryOf("C:\\Users\\me\\f.txt", e).is(errEntryNotFound));
    EXPECT_EQ(m.dirQueries, 0);
}

TEST(NoFollow, OpenErrors) {
    FakeNT m;
    struct Case {
        NtStatus status;
        std::string cause;
    } cases[] = {
        {kStatusNotADirectory, "Windows error 3"},
        {kStatusObjectNameNotFound, "Windows error 2"},
        {kStatusReparsePointEncountered, errReparseOnTheWay.message()},
        {kStatusNativeThreadUnavailable, errWow64Redirection.message()},
    };
    for (const auto& c : cases) {
        Error e = ntOpenError("C:\\x", c.status);
        EXPECT_EQ(e.message(), "open C:\\x: " + c.cause);
    }
    m.noDosErrors = true;
    EXPECT_EQ(ntOpenError("C:\\x", 0xC0000001).message(), "open C:\\x: NTSTATUS 0xc0000001");
}

TEST(NoFollow, NamesTheCallCannotTake) {
    FakeNT m;
    NtHandle h;
    EXPECT_EQ(ntCreateFile(kInvalidHandle, std::string("a\0b", 3), 0, 7, 0, 0, h), kStatusObjectNameInvalid);
    EXPECT_EQ(ntCreateFile(kInvalidHandle, std::string(0x7FFF, 'a'), 0, 7, 0, 0, h), kStatusObjectNameInvalid);
    EXPECT_TRUE(m.creates.empty());
    ntCreateFile(kInvalidHandle, std::string(0x7FFE, 'a'), 0, 7, 0, 0, h);
    EXPECT_EQ(m.creates.size(), 1u);
}

TEST(NoFollow, DirectoryEntries) {
    Machine m;
    m.build = 7601;
    fakent::Node& hive = m.at(kVol, "Windows\\System32\\config\\SAM");
    hive.size = 65536;
    hive.locked = true;
    hive.attrs = 0x20 | 0x1;
    fakent::Node& l = m.at(kVol, "Users\\me\\link");
    l.attrs = 0x20 | kAttrReparsePoint;
    l.tag = kTagSymlink;
    l.locked = true;

    NtDirEntry e;
    ASSERT_FALSE(dirEntryOf("C:\\Windows\\System32\\config\\sam\\", e));
    EXPECT_EQ(e.size, 65536u);
    EXPECT_EQ(e.attrs, 0x21u);
    EXPECT_EQ(e.tag, 0u);  // the field holds the EA size unless the entry is a reparse point
    EXPECT_EQ(e.created, 131000000000000000ULL);
    EXPECT_EQ(e.changed, 132000000000000002ULL);

    // A locked hive: statStrict answers from the entry.
    fs::FileInfo fi;
    ASSERT_FALSE(statStrict("C:\\Windows\\System32\\config\\SAM", fi));
    EXPECT_EQ(fi.name, "SAM");
    EXPECT_EQ(fi.size, 65536);
    EXPECT_EQ(fi.mode, 0444u);
    EXPECT_EQ(fi.modTime, fs::filetimeToUnixNanos(132000000000000000ULL));
    ASSERT_TRUE(fi.sys.has_value());
    EXPECT_EQ(fi.sys->attributes, 0x21u);
    EXPECT_EQ(fi.sys->sizeLow, 65536u);

    // A locked link: only lstatStrict may answer from the entry.
    Error se = statStrict("C:\\Users\\me\\link", fi);
    EXPECT_EQ(codeOf(se), 32) << se.message();
    ASSERT_FALSE(lstatStrict("C:\\Users\\me\\link", fi));
    EXPECT_EQ(fi.mode, fs::ModeSymlink | 0666);

    // Names that would be read as patterns are not asked for.
    int before = m.dirQueries;
    for (const char* p : {"C:\\Users\\*", "C:\\Users\\me\\f?.txt", "C:\\a<b", "C:\\a\"b", "C:\\", "C:\\\\"})
        EXPECT_TRUE(dirEntryOf(p, e).is(errEntryNotFound)) << p;
    EXPECT_EQ(m.dirQueries, before);
    EXPECT_TRUE(dirEntryOf("C:\\Users\\nobody", e).is(errEntryNotFound));

    uint32_t attrs = 0, tag = 0;
    ASSERT_TRUE(entryAttributes("C:\\Users\\me\\link", attrs, tag));
    EXPECT_EQ(attrs, 0x420u);
    EXPECT_EQ(tag, kTagSymlink);
    ASSERT_TRUE(fileAttributes("C:\\Users\\me\\f.txt", attrs));
    EXPECT_EQ(attrs, 0x20u);
    EXPECT_FALSE(fileAttributes("C:\\Users\\me\\none", attrs));
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST(NoFollow, DirectoryEntryRecordsAreCheckedBeforeUse) {
    FakeNT m;
    std::string record;
    platform::nt().ntQueryDirectory = [&](NtHandle, const std::u16string*, bool, bool, size_t, std::string& out) {
        out = record;
        return 0u;
    };
    auto make = [](const std::u16string& name, uint32_t nameLen, uint32_t attrs) {
        std::string r(68 + name.size() * 2, '\0');
        auto put = [&](size_t at, uint64_t v, int n) {
            for (int i = 0; i < n; ++i) r[at + i] = static_cast<char>(v >> (8 * i));
        };
        put(40, 5, 8);
        put(56, attrs, 4);
        put(60, nameLen, 4);
        put(64, 0x9000001A, 4);
        for (size_t i = 0; i < name.size(); ++i) put(68 + 2 * i, name[i], 2);
        return r;
    };
    struct Case {
        const char* what;
        std::string record;
        bool ok;
    } cases[] = {
        {"good", make(u"File.TXT", 16, 0x20), true},
        {"odd name length", make(u"File.TXT", 15, 0x20), false},
        {"name beyond the data", make(u"File.TXT", 18, 0x20), false},
        {"huge name length", make(u"File.TXT", 0xFFFFFFF0, 0x20), false},
        {"another name", make(u"other.txt", 18, 0x20), false},
        {"short record", make(u"File.TXT", 16, 0x20).substr(0, 60), false},
    };
    for (const auto& c : cases) {
        record = c.record;
        NtDirEntry e;
        Error err = queryDirEntry(1, "file.txt", e);
        EXPECT_EQ(!err, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(e.size, 5u);
            EXPECT_EQ(e.tag, 0u);
        }
    }
    record = make(u"f", 2, 0x420);
    NtDirEntry e;
    ASSERT_FALSE(queryDirEntry(1, "F", e));
    EXPECT_EQ(e.tag, 0x9000001Au);
    EXPECT_TRUE(queryDirEntry(1, "", e).is(errEntryNotFound));
}

TEST(NoFollow, EntryFileInfoModes) {
    struct Case {
        uint32_t attrs, tag, mode;
    } cases[] = {
        {0x20, 0, 0666},
        {0x21, 0, 0444},
        {0x10, 0, fs::ModeDir | 0777},
        {0x11, 0, fs::ModeDir | 0555},
        {0x410, kTagMountPoint, fs::ModeSymlink | 0666},
        {0x420, kTagSymlink, fs::ModeSymlink | 0666},
        {0x410, 0x9000001A, fs::ModeDir | 0777},  // a cloud folder is a folder
        {0x420, 0x80000013, 0666},
    };
    for (const auto& c : cases) {
        NtDirEntry e;
        e.attrs = c.attrs;
        e.tag = c.tag;
        EXPECT_EQ(entryFileInfo("x", e).mode, c.mode) << std::hex << c.attrs << " " << c.tag;
    }
}

TEST(NoFollow, ReparseDataThroughTheHandle) {
    Machine m;
    m.build = 7601;
    fakent::Node& j = m.at(kVol, "Users\\me\\j", 0x10);
    m.junction(j, kVol + "\\Data");
    std::string data(16, '\0');
    data[0] = 0x03, data[3] = static_cast<char>(0xA0);
    std::u16string t = u"\\??\\D:\\x";
    data[10] = static_cast<char>(t.size() * 2);
    for (char16_t c : t) data += std::string{static_cast<char>(c), 0};
    j.reparse = data;
    ReparseLink l;
    ASSERT_FALSE(reparseLinkAt("\\\\?\\C:\\Users\\me\\j", l));
    EXPECT_EQ(l.target, "\\??\\D:\\x");
    // Opened as itself, without recall.
    EXPECT_EQ(m.creates.back().options & (kFileOpenReparsePoint | kFileOpenNoRecall),
              kFileOpenReparsePoint | kFileOpenNoRecall);
    EXPECT_TRUE(reparseLinkAt("C:\\Users\\me\\f.txt", l).is(errNotALink));
    EXPECT_EQ(reparseLinkAt("C:\\Users\\me\\none", l).message(), "open C:\\Users\\me\\none: Windows error 2");
    m.missing = {NtProc::FsControlFile};
    Error e = reparseLinkAt("C:\\Users\\me\\j", l);
    EXPECT_EQ(e.message(), "the procedure could not be found");
    EXPECT_EQ(m.openHandles(), 0u);
}

TEST(NativeThread, RunsEveryOpenOnOneThreadUnderWow64) {
    Machine m;
    m.build = 7601;
    wow64Of = [] { return true; };
    std::thread::id redirectedOff;
    platform::nt().disableWow64Redirection = [&] {
        redirectedOff = std::this_thread::get_id();
        return true;
    };
    std::set<std::thread::id> openers;
    auto create = platform::nt().ntCreateFile;
    platform::nt().ntCreateFile = [&](NtHandle r, const std::u16string& n, uint32_t a, uint32_t s, uint32_t o,
                                      uint32_t f, NtHandle& out) {
        openers.insert(std::this_thread::get_id());
        return create(r, n, a, s, o, f, out);
    };
    EXPECT_TRUE(nativeThreadOK());
    NtHandle h;
    ASSERT_FALSE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h));
    platform::nt().closeHandle(h);
    // Two callers at once each get their own answer.
    std::thread other([&] {
        NtHandle h2;
        EXPECT_FALSE(openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h2));
        platform::nt().closeHandle(h2);
    });
    ASSERT_FALSE(openNoFollow("C:\\Users", kFileReadAttributes, kShareAll, 0, h));
    platform::nt().closeHandle(h);
    other.join();
    ASSERT_EQ(openers.size(), 1u);
    EXPECT_EQ(*openers.begin(), redirectedOff);
    EXPECT_NE(redirectedOff, std::this_thread::get_id());

    // A fault inside the operation is raised again in the caller.
    EXPECT_THROW(onNativeThread([] { throw std::runtime_error("boom"); }), std::runtime_error);
    bool ran = false;
    EXPECT_TRUE(onNativeThread([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(NativeThread, RedirectionThatStaysOnRefusesEveryOpen) {
    for (bool procMissing : {false, true}) {
        Machine m;
        wow64Of = [] { return true; };
        platform::nt().disableWow64Redirection = [] { return false; };
        if (procMissing) m.missing = {NtProc::Wow64DisableRedirection};
        EXPECT_FALSE(nativeThreadOK());
        NtHandle h;
        Error e = openNoFollow("C:\\Users\\me\\f.txt", kGenericRead, kShareAll, 0, h);
        EXPECT_TRUE(e.is(errWow64Redirection)) << e.message();
        bool ran = false;
        EXPECT_FALSE(onNativeThread([&] { ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_TRUE(m.creates.empty());
    }
    // Outside WOW64 everything runs on the caller's thread.
    Machine m;
    EXPECT_TRUE(nativeThreadOK());
    std::thread::id where;
    EXPECT_TRUE(onNativeThread([&] { where = std::this_thread::get_id(); }));
    EXPECT_EQ(where, std::this_thread::get_id());
}

}  // namespace

namespace {

// The directory record as the system may hand it over: a buffer cut short,
// a name length that is odd or runs past the end, a record that starts past
// the buffer. None may be read; a whole one comes back as it was written,
// also with a name outside the basic plane and at an unaligned offset.
TEST(FullDirRecord, RecordsThatDoNotFitAreRefused) {
    platform::FullDirRecord w;
    w.next = 0;
    w.size = 5;
    w.attributes = 0x20;
    w.eaSize = 7;
    w.name = u"na\u00efve \U0001F600.txt";
    std::string whole = platform::encodeFullDirRecord(w);
    ASSERT_EQ(whole.size() % 8, 0u);
    auto withNameLength = [&](uint32_t len) {
        std::string b = whole;
        for (int i = 0; i < 4; ++i) b[60 + i] = static_cast<char>(len >> (8 * i));
        return b;
    };
    struct Case {
        const char* name;
        std::string buf;
        size_t at;
    };
    const Case refused[] = {
        {"empty", "", 0},
        {"shorter than the fixed part", whole.substr(0, 67), 0},
        {"name cut short", whole.substr(0, 68 + 3), 0},
        {"odd name length", withNameLength(3), 0},
        {"name length past the end", withNameLength(0xFFFFFFF0u), 0},
        {"start past the end", whole, whole.size() + 1},
        {"start near the end", whole, whole.size() - 4},
    };
    for (const Case& c : refused) {
        platform::FullDirRecord r;
        EXPECT_FALSE(platform::parseFullDirRecord(c.buf, c.at, r)) << c.name;
    }
    std::string shifted = "xyz" + whole;
    for (size_t at : {size_t(0), size_t(3)}) {
        platform::FullDirRecord r;
        ASSERT_TRUE(platform::parseFullDirRecord(at ? shifted : whole, at, r)) << at;
        EXPECT_EQ(r.name, w.name);
        EXPECT_EQ(r.size, 5u);
        EXPECT_EQ(r.attributes, 0x20u);
        EXPECT_EQ(r.eaSize, 7u);
    }
}

}  // namespace
