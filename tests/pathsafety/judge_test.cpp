// The link walk and the path judgement against a machine made of fakes: the
// directory-entry, attribute, stat and link-reading operations answer from a
// table. This runs on every platform, under Wine too: Wine has no reparse
// points, so the Windows-only steps (volumes and devices of user-mode file
// systems, network redirectors, raw disks, the do-not-reparse way check and
// GetFinalPathNameByHandleW) are tested here and in the FakeNT cases below.
#include <gtest/gtest.h>

#include <map>

#include "collector/canonical.h"
#include "collector/pathsafety/cloud.h"
#include "collector/pathsafety/judge.h"
#include "collector/pathsafety/linkrefusal.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/ntfscheck.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/winpath.h"
#include "common/paths.h"
#include "fakent.h"

using namespace wl;
using namespace wl::collector;
using namespace wl::pathsafety;

namespace {

// One entry of the fake file system. A default one is a plain file, and the tag and link mean
// something only when attrs holds kAttrReparsePoint. linkFails models a link that is seen in its
// directory but cannot be read.
struct Obj {
    uint32_t attrs = 0x20;
    uint32_t tag = 0;
    ReparseLink link;
    bool linkFails = false;
};

// A machine of drive paths (lower case) and the fakes over it.
class Machine {
public:
    // The ScopedOverride members take their copies before this body runs, so the operations in
    // force earlier are what they put back. The lambdas hold `this`, so a Machine must stay where
    // it was built. The overrides are declared after the tables and so are destroyed first: no
    // hook is left pointing at a table that is gone.
    Machine() {
        entryAttributesOf = [this](const std::string& q, uint32_t& a, uint32_t& t) {
            const Obj* o = find(q);
            if (!o) return false;
            a = o->attrs;
            t = o->tag;
            return true;
        };
        // These two give no answer for any path, so entryAttributesOf is the only one of the three
        // that can say an object exists.
        fileAttributesOf = [](const std::string&, uint32_t&) { return false; };
        lstatOf = [](const std::string& q, fs::FileInfo&) { return pathError("lstat", q, ErrNotExist); };
        // The attribute is checked before linkFails, so an object without the reparse attribute
        // answers errNotALink even if its linkFails is set. The failure text turns up again inside
        // the reason that LinksOnTheWay expects.
        reparseLinkOf = [this](const std::string& q, ReparseLink& out) -> Error {
            const Obj* o = find(q);
            if (!o || !(o->attrs & kAttrReparsePoint)) return errNotALink;
            if (o->linkFails) return newError("Access is denied");
            out = o->link;
            return {};
        };
        // The root is lower-cased before the lookup, so tests must fill `volumes` with lower-case
        // keys. An empty answer stands for a volume whose device could not be asked.
        volumeDeviceOf = [this](const std::string& root) {
            auto it = volumes.find(paths::lowerASCII(root));
            return it == volumes.end() ? std::string() : it->second;
        };
        // The one-call check never settles a way here, so the judgement has to look at the
        // elements and links in the table.
        wayFreeOf = [](const std::string&) { return false; };
        // The facts are copied out in either case, but only the returned listMade tells the caller
        // that a drive list exists.
        driveList.records = [this](std::vector<DriveFact>& out) {
            out = drives;
            return listMade;
        };
        // The letter is looked up as it is given, without lower-casing, so the tests use
        // upper-case keys such as "L".
        driveList.listOnlyReason = [this](const std::string& l) {
            auto it = listOnly.find(l);
            return it == listOnly.end() ? std::string() : it->second;
        };
    }
    // Adding the same path again, in any case of letters, replaces the earlier entry.
    void dir(const std::string& p, uint32_t extra = 0) { objs[paths::lowerASCII(p)] = Obj{0x10 | extra}; }
    void file(const std::string& p, uint32_t extra = 0) { objs[paths::lowerASCII(p)] = Obj{0x20 | extra}; }
    // The entry carries the directory attribute whatever the target is, and the tag is stored
    // twice, in the entry and in the link data, because separate operations report them. The
    // target need not be in the table: that is how a broken link is made.
    void link(const std::string& p, const std::string& target, bool relative = false, uint32_t tag = kTagSymlink) {
        Obj o;
        o.attrs = 0x10 | kAttrReparsePoint;
        o.tag = tag;
        o.link = ReparseLink{tag, target, relative};
        objs[paths::lowerASCII(p)] = o;
    }
    // The query is brought to its plain form and lower-cased, as the keys are. The pointer leads
    // into `objs` and stays valid while that entry exists, since a map does not move its nodes.
    const Obj* find(const std::string& query) {
        auto it = objs.find(paths::lowerASCII(plainOSPath(query)));
        return it == objs.end() ? nullptr : &it->second;
    }

    std::map<std::string, Obj> objs;
    std::map<std::string, std::string> volumes;  // lower-case volume root -> device
    std::vector<DriveFact> drives;
    std::map<std::string, std::string> listOnly;
    bool listMade = false;

private:
    // What the machine replaces comes back when it goes.
    platform::ScopedOverride<decltype(entryAttributesOf)> entryAttributesOf_{entryAttributesOf};
    platform::ScopedOverride<decltype(fileAttributesOf)> fileAttributesOf_{fileAttributesOf};
    platform::ScopedOverride<decltype(lstatOf)> lstatOf_{lstatOf};
    platform::ScopedOverride<decltype(reparseLinkOf)> reparseLinkOf_{reparseLinkOf};
    platform::ScopedOverride<decltype(volumeDeviceOf)> volumeDeviceOf_{volumeDeviceOf};
    platform::ScopedOverride<decltype(wayFreeOf)> wayFreeOf_{wayFreeOf};
    platform::ScopedOverride<DriveListView> driveList_{driveList};
};

const std::string kUNC = "a network share (UNC), which is not read (issue #102)";

// No objects are added, so each answer comes from the form of the path and the device of its
// volume. A served volume is refused with a reason yet is not `outside`, because it can still be
// listed; a share or a raw disk is outside.
TEST(LinkWalk, RootsAndDevices) {
    Machine m;
    // The number at the end of the device name is cut off in the answer: "\Device\Volume{f00d}-17"
    // is reported as the drive "\Device\Volume{f00d}", and listPath puts the rest of the path
    // after that.
    m.volumes["\\\\?\\volume{f00d}\\"] = "\\Device\\Volume{f00d}-17";
    m.volumes["\\\\?\\volume{d15c}\\"] = "\\Device\\HarddiskVolume4";
    struct Case {
        std::string path, why, drive;
        bool outside;
        std::string listPath;
    } cases[] = {
        {"\\\\?\\Volume{f00d}\\a\\b.txt",
         "cloud or virtual drive: on \\Device\\Volume{f00d}, a volume of a file system served by a program (WinFsp or "
         "Dokan); listed, contents not read so as not to download them (issue #103)",
         "\\Device\\Volume{f00d}", false, "\\Device\\Volume{f00d}\\a\\b.txt"},
        {"\\\\?\\Volume{d15c}\\a.txt", "", "", false, "\\\\?\\Volume{d15c}\\a.txt"},
        {"\\\\?\\Volume{0000}\\a.txt", "the device of its volume could not be asked", "", true, ""},
        {"\\\\srv\\share\\a.txt", kUNC, "", true, ""},
        {"\\Device\\Mup\\srv\\x", "a network share (\\Device\\Mup), which is not read (issue #102)", "", true, ""},
        {"\\Device\\LanmanRedirector\\;Z:0\\srv\\x",
         "a network share (\\Device\\LanmanRedirector), which is not read (issue #102)", "", true, ""},
        {"\\Device\\Harddisk0\\Partition1\\x", errRawDevice.message(), "", true, ""},
        {"\\Device\\NamedPipe\\x", "on the device \\Device\\NamedPipe, which is not checked (\\Device\\NamedPipe\\x)",
         "", true, ""},
        {"C:\\x\\y", "", "", false, "C:\\x\\y"},
        {"x\\y", errUncheckable.message(), "", true, ""},
    };
    for (const Case& c : cases) {
        LinkTarget t = wayOf(c.path);
        EXPECT_EQ(t.why, c.why) << c.path;
        EXPECT_EQ(t.drive, c.drive) << c.path;
        EXPECT_EQ(t.outside, c.outside) << c.path;
        // An empty listPath in the table means that it is not compared, not that it must be empty.
        if (!c.listPath.empty()) EXPECT_EQ(t.listPath(), c.listPath) << c.path;
    }
}

TEST(LinkWalk, DriveList) {
    Machine m;
    m.dir("C:\\a");
    m.file("C:\\a\\f.txt");
    // No drive list yet: every drive is judged local.
    EXPECT_TRUE(wayOf("Q:\\a\\f.txt").why.empty());
    // From here on a drive that has no record is refused; Q:, accepted just above, now gets a
    // reason.
    m.listMade = true;
    // The three records cover the three outcomes: C is read, R is not collected and brings its own
    // reason, and L is in the list although its contents are not read. The reason for L comes from
    // listOnly instead.
    m.drives = {{"C", true, true, "\\Device\\HarddiskVolume1", "", ""},
                {"R", false, false, "\\Device\\CdRom0", "", "a CD-ROM drive, not collected (test)"},
                {"L", true, false, "\\Device\\HarddiskVolume8", "\\\\?\\Volume{1111}\\", ""}};
    m.listOnly["L"] = "removable, listed only (test)";
    // The volume name must lead to the same device as the record of L, so that a path through the
    // volume is judged as being on L and not as on some unknown local volume.
    m.volumes["\\\\?\\volume{1111}\\"] = "\\Device\\HarddiskVolume8";
    EXPECT_TRUE(wayOf("C:\\a\\f.txt").why.empty());
    EXPECT_EQ(wayOf("R:\\f.txt").why, "on R:, a CD-ROM drive, not collected (test)");
    EXPECT_EQ(wayOf("Q:\\f.txt").why,
              "on Q:, which is not in the drive list of this collection (a drive of another logon session, or one "
              "that appeared after the collection started)");
    LinkTarget l = wayOf("L:\\x\\f.txt");
    EXPECT_EQ(l.drive, "L");
    EXPECT_EQ(l.why, "on L:, removable, listed only (test)");
    EXPECT_FALSE(l.outside);
    // The volume of a list-only drive, reached by its volume name.
    l = wayOf("\\\\?\\Volume{1111}\\x\\f.txt");
    EXPECT_EQ(l.drive, "L");
    EXPECT_EQ(l.why, "on L:, removable, listed only (test)");
    EXPECT_EQ(driveDevice("C"), "\\Device\\HarddiskVolume1");
    // R has a device in its record, but none is given out for a drive that is not collected.
    // ntDevicePath therefore has nothing to build on and returns an empty path as well.
    EXPECT_EQ(driveDevice("R"), "");
    EXPECT_EQ(ntDevicePath("C:\\a\\b"), "\\Device\\HarddiskVolume1\\a\\b");
    EXPECT_EQ(ntDevicePath("R:\\a"), "");
    EXPECT_EQ(ntDevicePath("\\Device\\Mup\\srv\\a"), "");
}

TEST(LinkWalk, LinksOnTheWay) {
    Machine m;
    m.dir("C:\\Users");
    m.dir("C:\\Users\\me");
    m.link("C:\\Users\\me\\Docs", "\\??\\D:\\Docs", false, kTagMountPoint);
    m.link("C:\\Users\\me\\Net", "\\??\\UNC\\srv\\share", false, kTagMountPoint);
    // The target ends in a dot, which Windows would drop, so the name judged and the name opened
    // could differ. The way is refused instead of guessed at.
    m.link("C:\\Users\\me\\odd", "\\??\\D:\\name.", false, kTagMountPoint);
    m.link("C:\\Users\\me\\unreadable", "", false, kTagMountPoint);
    // The table is reached directly here, so the key must be written in lower case. Any other
    // spelling would add a new default entry and leave the link readable.
    m.objs["c:\\users\\me\\unreadable"].linkFails = true;
    m.dir("C:\\Users\\me\\cloud", kAttrRecallOnDataAccess);
    m.dir("D:\\Docs");
    m.file("D:\\Docs\\a.txt");

    LinkTarget t = wayOf("C:\\Users\\me\\Docs\\a.txt");
    EXPECT_TRUE(t.links);
    // The link's target replaces the part walked so far and the rest is kept: C:\Users\me\Docs +
    // a.txt becomes D:\Docs\a.txt.
    EXPECT_EQ(t.path, "D:\\Docs\\a.txt");
    EXPECT_TRUE(t.why.empty());

    t = wayOf("C:\\Users\\me\\Net\\x\\a.txt");
    EXPECT_TRUE(t.outside);
    // `why` holds the bare reason; wayReason puts in front where on the way it arose and the
    // link's destination, with the remaining x\a.txt already added.
    EXPECT_EQ(t.wayReason(), "on the way, through a link to \\\\srv\\share\\x\\a.txt: " + kUNC);

    t = wayOf("C:\\Users\\me\\odd\\a.txt");
    EXPECT_TRUE(t.outside);
    EXPECT_EQ(t.why,
              "a name Windows would change (a trailing dot or space, or a reserved device name such as nul or com1) "
              "is not checked");

    t = wayOf("C:\\Users\\me\\unreadable\\a.txt");
    EXPECT_EQ(t.why,
              "the way to it could not be checked (the link C:\\Users\\me\\unreadable could not be read (Access is "
              "denied))");

    t = wayOf("C:\\Users\\me\\cloud\\a.txt");
    EXPECT_TRUE(t.cloud);
    EXPECT_FALSE(t.outside);
    // The reason names the element that carries the recall attribute, not the whole path asked
    // about. The 0x10 is the directory attribute that dir() sets.
    EXPECT_EQ(t.wayReason(), "on the way to C:\\Users\\me\\cloud: " + recallReason(kAttrRecallOnDataAccess | 0x10));

    // Nothing answers for an element that does not exist: a broken way.
    t = wayOf("C:\\Users\\nobody\\x\\a.txt");
    // A missing element sets a flag and gives no reason, so callers must look at `missing` as well
    // as at `why`.
    EXPECT_TRUE(t.missing);
    EXPECT_TRUE(t.why.empty());
}

// Here the link or placeholder is the path's last element, not a directory on the way, so the
// reasons lack the "on the way" part.
TEST(PathJudgement, LastElement) {
    Machine m;
    m.dir("C:\\d");
    m.link("C:\\d\\toShare", "\\??\\UNC\\server\\share\\x");
    m.link("C:\\d\\broken", "\\??\\C:\\nothing");
    m.link("C:\\d\\toCloud", "\\??\\C:\\d\\placeholder");
    m.file("C:\\d\\placeholder", kAttrRecallOnDataAccess);
    m.file("C:\\d\\plain.txt");

    Refusal r = judgePath("C:\\d\\plain.txt");
    EXPECT_TRUE(r.why.empty());
    EXPECT_TRUE(r.known);
    EXPECT_TRUE(r.target.empty());

    r = judgePath("C:\\d\\toShare");
    EXPECT_EQ(r.why, "through a link to \\\\server\\share\\x: " + kUNC);
    EXPECT_TRUE(r.outside);

    // A broken link at the end is not refused, but it is never opened: the
    // system would resolve it on its own terms.
    r = judgePath("C:\\d\\broken");
    EXPECT_TRUE(r.why.empty());
    // An empty `why` alone does not mean that the path may be opened: openRefusal turns this flag
    // into an ErrNotExist error below.
    EXPECT_TRUE(r.missing);
    {
        bool unknown = false;
        std::string target;
        Error err = openRefusal("C/d/broken", unknown, target);
        EXPECT_TRUE(err.is(ErrNotExist)) << err.message();
        EXPECT_EQ(err.message(), "open C/d/broken: through a link to C:\\nothing: it does not exist (a broken link)");
        EXPECT_EQ(target, "");
    }

    r = judgePath("C:\\d\\toCloud");
    EXPECT_TRUE(r.cloud);
    // The attributes in the reason are those of the placeholder, a file (0x20), and not those of
    // the link, which has 0x10. The drive stays empty because the file is the cause, not its
    // drive.
    EXPECT_EQ(r.why, "through a link to C:\\d\\placeholder: " + recallReason(kAttrRecallOnDataAccess | 0x20));
    EXPECT_EQ(r.drive, "");

    r = judgePath("C:\\d\\placeholder");
    EXPECT_TRUE(r.cloud);
    EXPECT_EQ(r.why, recallReason(kAttrRecallOnDataAccess | 0x20));

    r = judgePath("relative\\x");
    EXPECT_TRUE(r.outside);
    EXPECT_EQ(r.why, "not a Windows path that can be checked: relative\\x");

    // The placeholder itself is stat-ed, not opened.
    bool listOnly = true;
    // listOnly starts as true to show that the call resets it for a drive that has no list-only
    // reason.
    EXPECT_FALSE(statRefusal("C/d/placeholder", listOnly));
    EXPECT_FALSE(listOnly);
    bool unknown = false;
    std::string target;
    Error err = openRefusal("C/d/placeholder", unknown, target);
    EXPECT_TRUE(isCloudOnlyError(err));
    EXPECT_EQ(err.message(), "open C/d/placeholder: " + recallReason(kAttrRecallOnDataAccess | 0x20));
    // A file name with a stream on a list-only drive is never opened.
    m.listOnly["C"] = "listed only (test)";
    err = openRefusal("C/d:stream", unknown, target);
    EXPECT_TRUE(isCloudOnlyError(err)) << err.message();
    // The directory itself still opens on a list-only drive, since it has to be listed.
    EXPECT_FALSE(openRefusal("C/d", unknown, target));
}

TEST(WayCheck, VolumesThatRejectDontReparseAreRemembered) {
    fakent::FakeNT nt;
    for (int i = 0; i < 66; ++i) nt.volume("\\Device\\HarddiskVolume" + std::to_string(100 + i));
    nt.at("\\Device\\HarddiskVolume100", "dir", 0x10);
    nt.rejectsDontReparse = true;
    // Counts the create calls that one wayFree makes and ignores its answer: 0 means that it was
    // given from memory, without asking the system.
    auto tries = [&](const std::string& dir) {
        size_t before = nt.creates.size();
        wayFree(dir);
        return nt.creates.size() - before;
    };
    EXPECT_EQ(tries("\\Device\\HarddiskVolume100\\dir"), 1u);
    EXPECT_EQ(tries("\\Device\\HarddiskVolume100\\dir"), 0u);
    // Volumes 101 to 163 join volume 100, which makes 64 remembered volumes, the most that are
    // kept.
    for (int i = 1; i < 64; ++i) tries("\\Device\\HarddiskVolume" + std::to_string(100 + i) + "\\dir");
    EXPECT_EQ(wayFreeRefusedCount(), 64u);
    // The 65th volume is tried every time.
    EXPECT_EQ(tries("\\Device\\HarddiskVolume164\\dir"), 1u);
    // A second call is made because the full memory did not take this volume in; it costs time but
    // does not change the answer.
    EXPECT_EQ(tries("\\Device\\HarddiskVolume164\\dir"), 1u);
    // Forgets the refused volumes. Without this, volume 100 would still be answered from memory
    // and the next check could not succeed.
    nt.restart();

    nt.rejectsDontReparse = false;
    EXPECT_TRUE(wayFree("\\Device\\HarddiskVolume100\\dir"));
    nt.at("\\Device\\HarddiskVolume100", "dir", 0x10 | kAttrRecallOnOpen);
    nt.at("\\Device\\HarddiskVolume101", "cloud", 0x10 | kAttrRecallOnOpen);
    EXPECT_FALSE(wayFree("\\Device\\HarddiskVolume101\\cloud"));
    // Without the attribute-tag query the handle's attributes answer.
    nt.tagFails = true;
    nt.at("\\Device\\HarddiskVolume102", "plain", 0x10);
    EXPECT_TRUE(wayFree("\\Device\\HarddiskVolume102\\plain"));
    EXPECT_FALSE(wayFree("\\Device\\HarddiskVolume101\\cloud"));
    nt.tagFails = false;
    // Before build 16299 the attribute does not exist: no single call.
    nt.build = 15063;
    nt.restart();
    EXPECT_FALSE(wayFree("\\Device\\HarddiskVolume100\\dir"));
}

TEST(FinalPath, BufferSizesAndForms) {
    fakent::FakeNT nt;
    nt.volume("\\Device\\HarddiskVolume1", "C");
    nt.at("\\Device\\HarddiskVolume1", "f.txt");
    // Keeps the whole call table, because two of its entries are replaced below. It is declared
    // after the fake and so is undone before the fake goes.
    platform::ScopedOverride ntCalls(platform::nt());
    std::u16string answer;
    std::vector<uint32_t> asked;
    // Follows the contract of GetFinalPathNameByHandleW: on success it returns the length without
    // the closing zero, and for a short buffer the size needed with it. The test is >= because the
    // zero needs a place too: 260 characters do not fit in 260.
    platform::nt().finalPathByHandle = [&](NtHandle, char16_t* buf, uint32_t cap, uint32_t, Error&) -> uint32_t {
        asked.push_back(cap);
        if (answer.size() >= cap) return static_cast<uint32_t>(answer.size() + 1);
        std::copy(answer.begin(), answer.end(), buf);
        buf[answer.size()] = 0;
        return static_cast<uint32_t>(answer.size());
    };
    platform::nt().finalPathProcAvailable = [] { return true; };
    struct Case {
        std::string answer;
        uint32_t flags;
        std::string want;
    } cases[] = {
        {"\\\\?\\C:\\f.txt", 0, "C:\\f.txt"},
        {"\\\\?\\UNC\\srv\\s\\f.txt", 0, "\\\\srv\\s\\f.txt"},
        {"\\Device\\HarddiskVolume1\\f.txt", 2, "\\Device\\HarddiskVolume1\\f.txt"},
        {"\\\\?\\C:\\" + std::string(300, 'x'), 0, "C:\\" + std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        answer = utf8::toUTF16(c.answer);
        asked.clear();
        std::string out;
        ASSERT_FALSE(finalPathOS("C:\\f.txt", c.flags, out)) << c.answer;
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(asked.front(), 260u);
        // The long answer has 7 + 300 = 307 characters. The fake asks for 308, and the last call
        // must offer 309, one more than was asked for. The byte count serves as the UTF-16 length
        // because the text is ASCII.
        if (c.answer.size() >= 260) EXPECT_EQ(asked.back(), c.answer.size() + 2);
    }
    // Checked after all the cases, so a handle left open by the retry with a larger buffer would
    // show up too.
    EXPECT_EQ(nt.openHandles(), 0u);
    std::string out;
    Error missing = finalPathOS("C:\\missing.txt", 0, out);
    // Only the start of the message is compared; what follows is the system's own error text.
    EXPECT_EQ(missing.message().rfind("open C:\\missing.txt: ", 0), 0u) << missing.message();
    platform::nt().finalPathProcAvailable = [] { return false; };
    EXPECT_TRUE(finalPathDOS("C:\\f.txt", out).is(errNoFinalPath));
}

TEST(PathForms, VerbatimAndNetwork) {
    struct Case {
        std::string in, stripped;
        bool unc;
    } cases[] = {
        {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x", true},
        {"\\\\?\\C:\\x", "C:\\x", true},
        {"\\\\srv\\share", "\\\\srv\\share", true},
        {"//srv/share", "//srv/share", true},
        {"C:\\x", "C:\\x", false},
        {"\\??\\C:\\x", "\\??\\C:\\x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripVerbatim(c.in), c.stripped) << c.in;
        EXPECT_EQ(isUNCPath(c.in), c.unc) << c.in;
    }
}

TEST(NTFSCheck, NoReportAndTheSystemDrive) {
    // Starts with text in it to show that the call empties the report when there is none, and does
    // not just leave it alone.
    std::string report = "x";
    EXPECT_FALSE(NTFSCheckReport(report));
    EXPECT_EQ(report, "");
    platform::ScopedOverride variable(systemDriveVariable);
    struct Case {
        std::optional<std::string> value;
        // The letter comes back in upper case and without its colon ("d:" gives "D"). An unset and
        // an empty variable both fall back to "C".
        std::string letter;
    } cases[] = {{"d:", "D"}, {"E", "E"}, {std::nullopt, "C"}, {"C:\\", "C"}, {"", "C"}};
    for (const Case& c : cases) {
        // The lambda refers to the loop's own case, so it may be called only within this round;
        // the override puts the real reader back at the end of the test.
        systemDriveVariable = [&] { return c.value; };
        EXPECT_EQ(systemDriveLetter(), c.letter) << c.value.value_or("(unset)");
    }
}

TEST(Canonical, PathsAreTheirOwnCanonicalForm) {
    // The second part of the pair is the path as it was given, filled in only when the canonical
    // form differs from it. A null function counts as no change, while `upper` gives {"C/X",
    // "C/x"}.
    EXPECT_EQ(canonicalSource(canonicalAliasPath, "C/Users/Me"),
              (std::pair<std::string, std::string>{"C/Users/Me", ""}));
    EXPECT_EQ(canonicalSource(nullptr, "C/x"), (std::pair<std::string, std::string>{"C/x", ""}));
    auto upper = [](const std::string&) { return std::string("C/X"); };
    EXPECT_EQ(canonicalSource(upper, "C/x"), (std::pair<std::string, std::string>{"C/X", "C/x"}));
    std::vector<File> files(2);
    files[0].Name = "a";
    // The alias from C/a to C/b is passed in, yet the list must keep its two entries and the name
    // of the first one.
    EXPECT_FALSE(recordAliases("Art", {"C/a"}, files, {{"C/a", "C/b"}}, true));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Name, "a");
}

}  // namespace
