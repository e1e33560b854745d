// The native calls themselves, on Windows (and under Wine, which has
// NtCreateFile relative to a directory handle, NtQueryInformationFile,
// NtQueryDirectoryFile, RtlNtStatusToDosError and RtlGetVersion, but no
// reparse points, named streams or OBJ_DONT_REPARSE: those are tested
// against fakes in nofollow_test.cpp).
//
// Wine opens the volume device itself for \Device\HarddiskVolumeN\ and no
// name below it, so every walk here starts again at \??\C:\ after the
// device root turned out to be no directory.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "collector/pathsafety/judge.h"
#include "collector/pathsafety/linkrefusal.h"
#include "collector/pathsafety/linktarget.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/winpath.h"
#include "common/paths.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/sourcefs.h"
#include "collector/pathsafety/sysfs.h"
#include "common/utf8.h"
#include "platform/osfile.h"
#include "platform/override.h"
#include "../common/sysfsscope.h"
#include "../common/machinecaches.h"

using namespace wl;
using namespace wl::pathsafety;

namespace {

class NativeCalls : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = platform::nt().dosDeviceQuery("C:");
        ASSERT_EQ(device_.rfind("\\Device\\", 0), 0u) << device_;
        realCreate_ = platform::nt().ntCreateFile;
        platform::nt().ntCreateFile = [this](NtHandle root, const std::u16string& name, uint32_t a, uint32_t s,
                                             uint32_t o, uint32_t f, NtHandle& out) {
            ++creates_;
            if (root == kInvalidHandle) absolute_.push_back(utf8::fromUTF16(name));
            return realCreate_(root, name, a, s, o, f, out);
        };
        // Wine reports the build of Windows 7, so the walk runs; keep it so
        // even in a prefix set to a newer version (Wine ignores the
        // do-not-reparse attribute).
        platform::nt().windowsBuild = [] { return 7601u; };
        std::string tmp;
        ASSERT_FALSE(makeTempDir("wlps", tmp));
        dir_ = tmp;
        ASSERT_FALSE(mkdirAll(dir_ + "\\sub", 0755));
        std::unique_ptr<OSFile> f;
        ASSERT_FALSE(OSFile::open(dir_ + "\\a.txt", OSFile::Mode::CreateTruncate, 0644, f));
        ASSERT_FALSE(f->write("hello"));
        ASSERT_FALSE(f->close());
    }
    void TearDown() override { removeAll(dir_); }
    std::string device_;
    std::string dir_;
    int creates_ = 0;
    std::vector<std::string> absolute_;  // the names opened without a root handle
    // The native calls come back after TearDown; the walk's caches are
    // forgotten around the replaced build.
    platform::ScopedOverride<platform::NtCalls> ntCalls_{platform::nt()};
    testhooks::MachineCachesScope state_;
    decltype(platform::nt().ntCreateFile) realCreate_;
};

TEST_F(NativeCalls, SystemFacts) {
    EXPECT_GT(ntCalls_.saved().windowsBuild(), 0u);
    EXPECT_FALSE(platform::nt().ntProcLookup(NtProc::CreateFile));
    EXPECT_FALSE(platform::nt().ntProcLookup(NtProc::QueryDirectoryFile));
    EXPECT_FALSE(platform::nt().ntProcLookup(NtProc::QueryInformationFile));
    EXPECT_FALSE(platform::nt().ntProcLookup(NtProc::StatusToDosError));
    EXPECT_EQ(platform::nt().ntStatusToDosError(kStatusObjectNameNotFound), 2u);
    EXPECT_EQ(platform::nt().ntStatusToDosError(kStatusNotAReparsePoint), kErrorNotAReparsePoint);
    EXPECT_FALSE(wow64Of());  // the tests run as a 64-bit program
    EXPECT_TRUE(nativeThreadOK());
}

TEST_F(NativeCalls, WalkOpensReadsAndLists) {
    std::unique_ptr<fs::File> f;
    ASSERT_FALSE(openFile(dir_ + "\\A.TXT", "a.txt", kGenericRead, kShareAll, kFileOpenForBackupIntent, f));
    EXPECT_GT(creates_, 2);  // the root, each directory, the file
    // The walk started at the volume's device and, where that is the device
    // itself (Wine), went on from the drive's DOS name.
    ASSERT_FALSE(absolute_.empty());
    EXPECT_EQ(absolute_[0], device_ + "\\");
    if (absolute_.size() > 1) EXPECT_EQ(absolute_[1], "\\??\\C:\\");
    char buf[16];
    size_t got = 0;
    ASSERT_FALSE(f->read(buf, sizeof buf, got));
    EXPECT_EQ(std::string(buf, got), "hello");
    EXPECT_TRUE(f->read(buf, sizeof buf, got).is(ErrEOF));
    fs::FileInfo fi;
    ASSERT_FALSE(f->stat(fi));
    EXPECT_EQ(fi.size, 5);
    EXPECT_TRUE(fi.isRegular());
    f->close();

    std::unique_ptr<fs::File> d;
    ASSERT_FALSE(openFile(dir_, "d", kFileListDirectory, kShareAll, kFileDirectoryFile | kFileOpenForBackupIntent, d));
    std::vector<fs::DirEntry> entries;
    ASSERT_FALSE(d->readDir(entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[0].info->size, 5);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].isDir());
    d->close();

    ASSERT_FALSE(statStrict(dir_ + "\\sub", fi));
    EXPECT_TRUE(fi.isDir());
    EXPECT_EQ(fi.name, "sub");
}

TEST_F(NativeCalls, EntriesAndAttributes) {
    NtDirEntry e;
    ASSERT_FALSE(dirEntryOf(dir_ + "\\A.txt", e));
    EXPECT_EQ(e.size, 5u);
    EXPECT_EQ(e.attrs & 0x10, 0u);
    EXPECT_GT(e.modified, 0u);
    EXPECT_TRUE(dirEntryOf(dir_ + "\\none.txt", e).is(errEntryNotFound));
    uint32_t attrs = 0, tag = 0;
    ASSERT_TRUE(entryAttributes(dir_ + "\\sub", attrs, tag));
    EXPECT_EQ(attrs & 0x10, 0x10u);
    EXPECT_EQ(tag, 0u);
    ASSERT_TRUE(fileAttributes(dir_ + "\\sub", attrs));
    EXPECT_EQ(attrs & 0x10, 0x10u);
    ASSERT_TRUE(fileAttributes(dir_ + "\\a.txt", attrs));
    EXPECT_EQ(attrs & 0x10, 0u);
}

// The judged folders on the real calls: a name in a kept folder is opened
// relative to the folder's handle (an empty name opens the folder again for
// its listing), with the answers and errors of the whole walk.
TEST_F(NativeCalls, JudgedFoldersGiveTheSameAnswers) {
    auto answers = [](const std::string& path) {
        std::string out;
        std::unique_ptr<fs::File> f;
        Error err = openFile(path, "n", kGenericRead, kShareAll, kFileOpenForBackupIntent, f);
        if (err) {
            out += "open: " + err.message() + "\n";
        } else {
            char buf[16];
            size_t got = 0;
            Error r = f->read(buf, sizeof buf, got);
            out += "open: " + (r ? r.message() : std::string(buf, got)) + "\n";
            f->close();
        }
        fs::FileInfo fi;
        err = lstatStrict(path, fi);
        out += "lstat: " +
               (err ? err.message() : fi.name + " " + std::to_string(fi.size) + " " + std::to_string(fi.mode)) + "\n";
        NtDirEntry e;
        err = dirEntryOf(path, e);
        out += "entry: " + (err ? err.message() : std::to_string(e.attrs) + " " + std::to_string(e.size)) + "\n";
        uint32_t attrs = 0;
        out += "attributes: " + std::to_string(fileAttributes(path, attrs)) + " " + std::to_string(attrs) + "\n";
        return out;
    };
    std::vector<std::string> paths = {dir_ + "\\a.txt",
                                      dir_ + "\\A.TXT",
                                      dir_ + "\\none.txt",
                                      dir_ + "\\a.txt\\x",
                                      dir_ + "\\sub",
                                      dir_ + "\\sub\\none",
                                      dir_};
    std::vector<std::string> without;
    for (const std::string& p : paths) without.push_back(answers(p));
    EXPECT_EQ(without[0].substr(0, 12), "open: hello\n");
    JudgedFolderScope scope;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(answers(paths[i]), without[i]) << round << " " << paths[i];
    }
    // Names in kept folders, found or not, open no walk from the root (a
    // file taken for a folder, a.txt\x, is left to the whole walk).
    size_t absoluteBefore = absolute_.size();
    for (size_t i : {0, 1, 2, 4, 5}) answers(paths[i]);
    EXPECT_EQ(absolute_.size(), absoluteBefore);
    EXPECT_GT(judgedFolderCount(), 0u);
}

TEST_F(NativeCalls, Failures) {
    NtHandle h;
    Error e = openNoFollow(dir_ + "\\none.txt", kGenericRead, kShareAll, 0, h);
    EXPECT_TRUE(e.is(ErrNotExist)) << e.message();
    // A file where a directory is expected: "path not found".
    e = openNoFollow(dir_ + "\\a.txt\\x", kGenericRead, kShareAll, 0, h);
    EXPECT_TRUE(e.is(ErrNotExist)) << e.message();
    const KindError* k = e.as<KindError>();
    ASSERT_NE(k, nullptr) << e.message();
    EXPECT_EQ(k->code, 3);
    // A ".." element is refused before any call, with the system's text.
    creates_ = 0;
    e = openNoFollow(dir_ + "\\..\\x", kGenericRead, kShareAll, 0, h);
    k = e.as<KindError>();
    ASSERT_NE(k, nullptr) << e.message();
    EXPECT_EQ(k->code, 123);
    EXPECT_EQ(creates_, 0);
    // A plain file is no link.
    ReparseLink l;
    EXPECT_TRUE(reparseLinkAt(dir_ + "\\a.txt", l).is(errNotALink));
}

// GetFinalPathNameByHandleW (looked up at run time) on the handle of the
// no-follow walk, and the judgement of a plain file: nothing refused, no
// link (Wine has no links; the link cases run against fakes and on the
// simulated host).
TEST_F(NativeCalls, FinalPathAndJudgementOfAPlainFile) {
    ASSERT_TRUE(platform::nt().finalPathProcAvailable());
    std::string final;
    ASSERT_FALSE(finalPathDOS(dir_ + "\\a.txt", final));
    EXPECT_EQ(paths::lowerASCII(final), paths::lowerASCII(dir_ + "\\a.txt"));
    Refusal r = judgePath(dir_ + "\\a.txt");
    EXPECT_EQ(r.why, "");
    EXPECT_TRUE(r.known);
    EXPECT_FALSE(r.isDir);
    EXPECT_EQ(r.target, "");
    EXPECT_FALSE(isNameSurrogate(dir_ + "\\a.txt"));
    std::string source = osToFSPath(dir_ + "\\a.txt");
    EXPECT_EQ(linkRefusal(source), "");
    std::string real;
    ASSERT_FALSE(SystemResolver().RealPath(source, real));
    std::string want = paths::lowerASCII(dir_ + "\\a.txt");
    for (char& c : want)
        if (c == '\\') c = '/';
    EXPECT_EQ(real, want);
}

// The system layer's stat and final open of a plain file, and the checking
// layer's comparison of the opened file with the no-follow look at it (the
// same volume serial and file index). Wine has no links: a link in the place
// of the last element is tested against fakes (nofollow_test.cpp) and on the
// simulated host (links_test.cpp).
TEST_F(NativeCalls, SystemLayerStatsAndOpensTheJudgedFile) {
    std::string source = osToFSPath(dir_ + "\\a.txt");
    ASSERT_FALSE(source.empty());
    testhooks::SystemFileLayerScope systemFiles;
    systemFiles.install();
    fs::FileInfo fi;
    ASSERT_FALSE(pathsafety::sysfs::osStat(source, fi));
    EXPECT_EQ(fi.size, 5);
    EXPECT_TRUE(fi.isRegular());
    pathsafety::sourcefs::JudgedObject judged = judgedObjectOf(source);
    ASSERT_TRUE(judged.known);
    EXPECT_EQ(judged.attrs & 0x410, 0u);
    ASSERT_FALSE(judged.id.empty());
    std::unique_ptr<fs::File> f;
    ASSERT_FALSE(pathsafety::sysfs::osOpen(source, f));
    auto identity = dynamic_cast<pathsafety::sysfs::FileIdentity*>(f.get());
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->fileID(), judged.id);
    f->close();
    // Another file of the same folder is another object.
    EXPECT_NE(judgedObjectOf(osToFSPath(dir_ + "\\sub")).id, judged.id);
    // A directory lists through the handle that was opened and checked.
    ASSERT_FALSE(pathsafety::sysfs::osOpen(osToFSPath(dir_), f));
    std::vector<fs::DirEntry> entries;
    ASSERT_FALSE(f->readDir(entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_TRUE(entries[0].type == 0);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].isDir());
    f->close();

    platform::ScopedOverride judgedCheck(pathsafety::sourcefs::judgedObject);
    pathsafety::sourcefs::judgedObject = judgedObjectOf;
    pathsafety::sourcefs::CheckedFS fsys(std::make_unique<pathsafety::sysfs::SystemFS>());
    ASSERT_FALSE(fsys.open(source, f));
    char buf[16];
    size_t got = 0;
    ASSERT_FALSE(f->read(buf, sizeof buf, got));
    EXPECT_EQ(std::string(buf, got), "hello");
    f->close();
}

}  // namespace

#endif
