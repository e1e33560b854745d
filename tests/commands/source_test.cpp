// COMMAND sources from start to record: what the record and the archive
// entries hold on every way a run can go.
#include <gtest/gtest.h>

#include <map>

#include "collect/interrupt.h"
#include "collector/commands/cmdenv.h"
#include "collector/commands/codepage.h"
#include "collector/commands/command_source.h"
#include "collector/pathsafety/wow64.h"
#include "common/digest.h"
#include "helper.h"
#include "platform/osfile.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace wl;
using namespace wl::commands;
using namespace std::chrono_literals;

namespace {

// A store in memory that makes names unique as the archive does ("~2").
class MemoryStore : public Store {
public:
    Error InsertStruct(const std::string&, const std::string&, const OrderedJson&) override { return {}; }
    Error LoadFile(const std::string&, std::unique_ptr<Reader>&) override { return ErrNotExist; }
    Error StoreFile(const std::string& name, std::string& stored, Writer*& w) override {
        // A negative failAfter never fails. Otherwise the first failAfter opens succeed and each
        // later one is refused: with 1, the first sees opened 0 and passes, the second sees 1 >= 1
        // and fails. A refused open changes nothing, so the store stays closed for the rest of the
        // test.
        if (failAfter >= 0 && opened >= failAfter) return newError("zip: the archive is closed");
        ++opened;
        stored = name;
        // A second "process/Art/stdout" finds the plain name taken and gets
        // "process/Art/stdout~2", a third "~3". The caller must record the name from stored, not
        // the one it asked for.
        for (int i = 2; entries.count(stored); ++i) stored = name + "~" + std::to_string(i);
        entries[stored] = std::make_unique<StringWriter>();
        order.push_back(stored);
        w = entries[stored].get();
        return {};
    }
    bool has(const std::string& n) const { return entries.count(n) > 0; }
    // Absent and empty entries differ here: comparing with "" also proves that the entry was
    // opened, because an absent one reads "<missing>".
    std::string text(const std::string& n) const { return has(n) ? entries.at(n)->text : "<missing>"; }

    std::map<std::string, std::unique_ptr<StringWriter>> entries;
    std::vector<std::string> order;
    int opened = 0;
    int failAfter = -1;
};

// Gives each test an empty store, a temporary directory, a fixed console code page and a command
// that starts this test binary again as its helper. Global hooks are restored by the private
// members, so a test may assign consoleCodePage or maxCommandOutput without undoing it.
class CommandSourceTest : public testing::Test {
protected:
    void SetUp() override {
        resetInterruptForTest();
        temp = wltest::tempDir();
        ctx.store = &store;
        ctx.tempDir = temp;
        consoleCodePage = [] { return uint32_t(437); };
#ifdef _WIN32
        helper = wltest::selfPath();  // a path: used as it is
        program = helper;
#else
        sim = std::make_unique<wltest::SimRoot>();
        // The bare name helper.exe is looked up in the simulated System32, so these tests also
        // cover turning a name into the Windows path expected in Program.
        sim->installSelf("C/Windows/System32/helper.exe");
        helper = "helper.exe";
        program = "C:\\Windows\\System32\\helper.exe";
#endif
    }
    void TearDown() override {
        resetInterruptForTest();
        sim.reset();
        wltest::removeTree(temp);
    }
    CommandSource source(std::vector<std::string> args) {
        CommandSource s;
        s.cmd = helper;
        // Must be the first argument: main looks only at argv[1] to choose the helper over the
        // tests. Without it the child would run the whole test suite again.
        s.args = {"--cmdhelper"};
        s.args.insert(s.args.end(), args.begin(), args.end());
        s.timeout = 30;
        return s;
    }
    std::string pidFile() const { return paths_join(temp, "pids"); }
    static std::string paths_join(const std::string& d, const std::string& n) {
        return d + (d.find('\\') != std::string::npos ? "\\" : "/") + n;
    }

    MemoryStore store;
    CommandContext ctx;
    std::string temp, helper, program;
    std::unique_ptr<wltest::SimRoot> sim;

private:
    // Put back after TearDown.
    wl::testhooks::MachineCachesScope caches_;
    platform::ScopedOverride<decltype(consoleCodePage)> codePage_{consoleCodePage};
    platform::ScopedOverride<decltype(maxCommandOutput)> maxOutput_{maxCommandOutput};
};

}  // namespace

TEST_F(CommandSourceTest, NonZeroExit) {
    Process p = runCommandSource(ctx, "Art", source({"exit", "3"}));
    EXPECT_EQ(p.Errors, (std::vector<std::string>{"exit status 3"}));
    EXPECT_FALSE(p.TimedOut);
    EXPECT_FALSE(p.Interrupted);
    EXPECT_EQ(p.Artifact, "Art");
    EXPECT_EQ(p.Name, helper);
    EXPECT_EQ(p.CommandLine, helper + " --cmdhelper exit 3");
    EXPECT_EQ(p.Program, program);
    EXPECT_EQ(p.TimeoutSeconds, 30);
    EXPECT_EQ(p.CodePage, 437);
    EXPECT_EQ(p.StdoutPath, "process/Art/stdout");
    EXPECT_EQ(p.StderrPath, "process/Art/stderr");
    EXPECT_EQ(p.ID.rfind("process--", 0), 0u);
    EXPECT_FALSE(p.CreatedTime.empty());
    EXPECT_EQ(p.CreatedTime.back(), 'Z');
    OrderedJson j = p.toJSON();
    // A non-zero status appears only as text in errors; the JSON record has no separate code, and
    // flags that are false are left out.
    EXPECT_FALSE(j.contains("return_code"));
    EXPECT_FALSE(j.contains("timed_out"));
    EXPECT_FALSE(j.contains("interrupted"));
    EXPECT_EQ(j["errors"], OrderedJson::array({"exit status 3"}));
}

TEST_F(CommandSourceTest, TimeoutAttribute) {
    CommandSource s = source({"exit", "0"});
    for (auto [attr, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 600}, {-5, 600}, {5, 5}}) {
        s.timeout = attr;
        Process p = runCommandSource(ctx, "Art", s);
        EXPECT_EQ(p.TimeoutSeconds, want) << attr;
        EXPECT_TRUE(p.Errors.empty()) << p.Errors.size();
    }
}

TEST_F(CommandSourceTest, ProgramNotFound) {
    wltest::LogCapture log;
    CommandSource s;
    s.cmd = "nosuchprogram";
    Process p = runCommandSource(ctx, "Art", s);
    ASSERT_EQ(p.Errors.size(), 1u);
    // Only the start is compared, since the searched places that follow can differ between
    // machines.
    EXPECT_EQ(p.Errors[0].rfind("nosuchprogram is not bundled into wrackline: nosuchprogram not found in ", 0), 0u)
        << p.Errors[0];
    EXPECT_NE(p.Errors[0].find("(the inherited PATH is not searched)"), std::string::npos);
    EXPECT_EQ(p.Program, "");
    EXPECT_EQ(p.CreatedTime, "");  // nothing was started
    EXPECT_EQ(store.order, (std::vector<std::string>{"process/Art/stdout", "process/Art/stderr"}));
    EXPECT_EQ(store.text("process/Art/stdout"), "");
    EXPECT_EQ(store.text("process/Art/stderr"), "");
    EXPECT_EQ(p.CodePage, 437);
}

TEST_F(CommandSourceTest, TimedOutTreeIsKilled) {
    CommandSource s = source({"tree", pidFile()});
    // The time-out grows until the tree had started before the kill (a
    // loaded machine may take longer than a second to start it).
    Process p;
    std::vector<int64_t> pids;
    // Tries 1, 4, 16 and 64 seconds. The break comes before the multiplication, so s.timeout still
    // holds the value of the run in p, which the message check below needs.
    for (s.timeout = 1;; s.timeout *= 4) {
        // Without the clearing, a second attempt would be stored under "~2" names beside the
        // output of the first.
        store.entries.clear();
        store.order.clear();
        p = runCommandSource(ctx, "Art", s);
        // No waiting here: the run has returned and its tree was killed, so no more pids will be
        // written.
        pids = wltest::readPids(pidFile(), 2, 0);
        if (pids.size() == 2 || s.timeout >= 64) break;
    }
    ASSERT_EQ(pids.size(), 2u);
    for (int64_t pid : pids) {
        EXPECT_TRUE(wltest::waitGone(pid, 60000)) << pid;
        wltest::killProcess(pid);
    }
    EXPECT_TRUE(p.TimedOut);
    ASSERT_EQ(p.Errors.size(), 2u);
    EXPECT_EQ(p.Errors[1], "command timed out after " + std::to_string(s.timeout) +
                               "s: process tree killed, stdout/stderr are partial");
    EXPECT_TRUE(store.has("process/Art/stdout"));
}

TEST_F(CommandSourceTest, OutputOverTheCap) {
    // One MiB instead of the default keeps the test small; the helper writes 1048577 bytes to
    // stdout, so exactly one is discarded. The fixture restores the cap.
    maxCommandOutput = 1 << 20;
    Process p = runCommandSource(ctx, "Art", source({"out", std::to_string((1 << 20) + 1), "2"}));
    EXPECT_EQ(p.StdoutTruncatedBytes, 1);
    EXPECT_EQ(p.StderrTruncatedBytes, 0);
    EXPECT_EQ(p.Errors,
              (std::vector<std::string>{"command output over 1048576 bytes was discarded (stdout 1, stderr 0 bytes)"}));
    EXPECT_EQ(store.text("process/Art/stdout").size(), size_t(1) << 20);
    EXPECT_EQ(store.text("process/Art/stderr"), "ee");
    // Valid UTF-8 needs no copy.
    EXPECT_EQ(p.StdoutUTF8Path, "");
    EXPECT_FALSE(store.has("process/Art/stdout.utf8.txt"));
}

TEST_F(CommandSourceTest, StandardInput) {
    CommandSource s = source({"cat"});
    // One byte more than the 65536 a Linux pipe holds by default, so there the input passes only
    // if it is still being written while the child reads.
    s.stdinText = std::string(65537, 'i');
    Process p = runCommandSource(ctx, "Art", s);
    EXPECT_TRUE(p.Errors.empty()) << p.Errors[0];
    EXPECT_EQ(store.text("process/Art/stdout"), "65537");
    EXPECT_EQ(p.StdinPath, "process/Art/stdin");
    EXPECT_EQ(store.text("process/Art/stdin"), s.stdinText);
    EXPECT_EQ(p.StdinSHA256, sha256Hex(s.stdinText));
    EXPECT_EQ(p.StdinSHA256.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(p.StdinBytes, 65537);

    // StdinBytes counts bytes; the script sees the count.
    s = source({"env"});
    // One byte for h and two for é, so the count is 3 although the text has two characters.
    s.stdinText = "h\xC3\xA9";
    p = runCommandSource(ctx, "Env", s);
    EXPECT_EQ(p.StdinBytes, 3);
    EXPECT_NE(store.text("process/Env/stdout").find("\nWL_STDIN_BYTES=3\n"), std::string::npos);
}

TEST_F(CommandSourceTest, InputNotRead) {
    CommandSource s = source({"exit", "0"});
    // The helper exits without reading, and 1 MiB does not fit into the pipe, so the write fails
    // part-way. The exit status is 0, yet the record still reports the unread input.
    s.stdinText = std::string(1 << 20, 'n');
    Process p = runCommandSource(ctx, "Art", s);
    ASSERT_EQ(p.Errors.size(), 1u);
    EXPECT_EQ(p.Errors[0].rfind("standard input: ", 0), 0u) << p.Errors[0];
    EXPECT_NE(p.Errors[0].find(" of 1048576 bytes written ("), std::string::npos) << p.Errors[0];
#ifndef _WIN32
    // On Linux a pipe takes 65536 bytes by default; the rest waits for a reader and fails when the
    // child's end closes. The amount accepted can differ elsewhere, hence the looser checks above.
    EXPECT_EQ(p.Errors[0], "standard input: 65536 of 1048576 bytes written (write |1: Broken pipe)");
#endif
}

TEST_F(CommandSourceTest, InputThatCannotBeStoredIsNotRun) {
    // Refuses the very first entry, which is the copy of the input: it is stored before the start,
    // and a command whose input cannot be kept is not run.
    store.failAfter = 0;
    CommandSource s = source({"exit", "0"});
    s.stdinText = "data";
    Process p = runCommandSource(ctx, "Art", s);
    ASSERT_GE(p.Errors.size(), 1u);
    EXPECT_EQ(p.Errors[0],
              "not run: its standard input (the stdin attribute) could not be stored: zip: the archive is "
              "closed");
    EXPECT_EQ(p.CreatedTime, "");
    // The digest does not depend on the store, so the record identifies the input even though no
    // entry holds it.
    EXPECT_EQ(p.StdinSHA256, sha256Hex("data"));
}

TEST_F(CommandSourceTest, StoreFailureStopsTheEntries) {
    store.failAfter = 1;  // stdout is stored, stderr is not
    Process p = runCommandSource(ctx, "Art", source({"out", "3", "3"}));
    EXPECT_EQ(p.StdoutPath, "process/Art/stdout");
    EXPECT_EQ(p.StderrPath, "");
    EXPECT_EQ(p.Errors, (std::vector<std::string>{"zip: the archive is closed"}));
}

TEST_F(CommandSourceTest, UTF8CopyOfConsoleOutput) {
    // ü in code page 437, and the same bytes on a UTF-8 console.
    Process p = runCommandSource(ctx, "Art", source({"hex", "81"}));
    EXPECT_EQ(p.StdoutUTF8Path, "process/Art/stdout.utf8.txt");
    EXPECT_EQ(store.text("process/Art/stdout.utf8.txt"), "\xC3\xBC");
    EXPECT_EQ(p.StderrUTF8Path, "");  // empty
    EXPECT_TRUE(p.Errors.empty());

    consoleCodePage = [] { return uint32_t(65001); };
    p = runCommandSource(ctx, "U", source({"hex", "81"}));
    EXPECT_EQ(p.CodePage, 65001);
    EXPECT_EQ(p.StdoutUTF8Path, "");
    EXPECT_FALSE(store.has("process/U/stdout.utf8.txt"));
}

TEST_F(CommandSourceTest, UTF8CopyFailures) {
    Process p = collector::NewProcess();
    EXPECT_EQ(storeUTF8Copy(ctx, p, "process/A/stdout.utf8.txt", 12345, "\xFF"), "");
    ASSERT_EQ(p.Errors.size(), 1u);
    EXPECT_EQ(p.Errors[0].rfind("conversion of process/A/stdout.utf8.txt from code page 12345 to UTF-8 failed: ", 0),
              0u)
        << p.Errors[0];

    {
        platform::ScopedOverride details(platform::console().codePageDetails);
        platform::console().codePageDetails = [](uint32_t, CodePageInfo& info) {
            info = CodePageInfo();
            info.maxCharSize = 4;
            return Error();
        };
        p = collector::NewProcess();
        std::string big(size_t(32 << 20) + 1, '\xFF');
        EXPECT_EQ(storeUTF8Copy(ctx, p, "process/A/stdout.utf8.txt", 54936, big), "");
        EXPECT_EQ(p.Errors, (std::vector<std::string>{"conversion of process/A/stdout.utf8.txt from code page 54936 to "
                                                      "UTF-8 failed: 33554433 bytes over the 33554432 bytes converted "
                                                      "at once"}));
    }

    // A piece that fails: what was converted stays, and the entry is kept.
    platform::ScopedOverride decode(platform::console().decodeCodePage);
    int calls = 0;
    platform::console().decodeCodePage = [&](uint32_t, std::string_view in, std::string& out) -> Error {
        if (++calls == 2) return ErrCodePageConversionFails;
        out = std::string(in.size(), '.');
        return {};
    };
    p = collector::NewProcess();
    std::string two(codePageChunk + 5, '\x81');
    EXPECT_EQ(storeUTF8Copy(ctx, p, "process/B/stdout.utf8.txt", 437, two), "process/B/stdout.utf8.txt");
    EXPECT_EQ(store.text("process/B/stdout.utf8.txt").size(), codePageChunk);
    EXPECT_EQ(p.Errors, (std::vector<std::string>{"conversion of process/B/stdout.utf8.txt from code page 437 to "
                                                  "UTF-8 failed, the copy is partial: MultiByteToWideChar failed"}));
}

TEST_F(CommandSourceTest, TwoSourcesOfOneArtifactGetTheirOwnEntries) {
    Process a = runCommandSource(ctx, "Art", source({"out", "1"}));
    Process b = runCommandSource(ctx, "Art", source({"out", "2"}));
    EXPECT_EQ(a.StdoutPath, "process/Art/stdout");
    EXPECT_EQ(b.StdoutPath, "process/Art/stdout~2");
    EXPECT_EQ(b.StderrPath, "process/Art/stderr~2");
    EXPECT_EQ(store.text(a.StdoutPath), "o");
    EXPECT_EQ(store.text(b.StdoutPath), "oo");
}

TEST_F(CommandSourceTest, InterruptedBeforeTheStart) {
    Interrupt();
    Process p = runCommandSource(ctx, "Art", source({"exit", "0"}));
    EXPECT_EQ(p.Errors, (std::vector<std::string>{"not run: the collection was interrupted"}));
    EXPECT_TRUE(p.Interrupted);
    EXPECT_FALSE(p.TimedOut);
    EXPECT_EQ(store.text("process/Art/stdout"), "");
}

TEST_F(CommandSourceTest, WorkDirectoryThatCannotBeMade) {
    Process p;
    {
        // The override lives only in this block, so the real makeDirIn is back before the checks;
        // p is declared outside to outlive it.
        platform::ScopedOverride makeDirIn(platform::process().makeDirIn);
        platform::process().makeDirIn = [](const std::string&, const std::string&, std::string&) {
            return newError("disk full");
        };
        p = runCommandSource(ctx, "Art", source({"exit", "0"}));
    }
    EXPECT_EQ(p.Errors, (std::vector<std::string>{"not run: could not create the working directory: disk full"}));
    EXPECT_TRUE(store.has("process/Art/stdout"));
}

TEST_F(CommandSourceTest, HardenedEnvironmentAndWorkDirectory) {
    Process p = runCommandSource(ctx, "Art", source({"env"}));
    // The added newline lets a variable on the first line match the "\nNAME=" searches too.
    std::string env = "\n" + store.text("process/Art/stdout");
    size_t h = env.find("\nHOME=");
    ASSERT_NE(h, std::string::npos);
    // "\nHOME=" has 6 characters, and searching from h + 1 skips its own newline. With
    // "\nHOME=/t/a\n" at h = 0 the next newline is at 10, so the length is 10 - 0 - 6 = 4, which
    // gives "/t/a".
    std::string home = env.substr(h + 6, env.find('\n', h + 1) - h - 6);
    EXPECT_EQ(home.rfind(temp, 0), 0u) << home;  // made in the collector's TempDir
    EXPECT_NE(env.find("\nPWD=" + home + "\n"), std::string::npos);
    EXPECT_NE(env.find("\nGOTOOLCHAIN=local\n"), std::string::npos);
    EXPECT_FALSE(platform::process().isDirectory(home)) << "removed after the run";
}

TEST_F(CommandSourceTest, CimGate) {
    platform::ScopedOverride gate(cimGate);
    wltest::LogCapture log;
    // The plan decides per source: a required one is skipped, while others run with an extra
    // variable that tells the command CIM is denied.
    cimGate.plan = [](const std::string&, const CommandSource& s) {
        if (s.cim == "required") return CimUse{true, {}, "not_run"};
        return CimUse{false, {"WL_CIM=denied"}, "without_cim"};
    };
    CommandSource s = source({"env"});
    s.cim = "required";
    s.stdinText = "script";
    Process p = runCommandSource(ctx, "Skip", s);
    EXPECT_EQ(p.CIM, "not_run");
    EXPECT_EQ(p.StdinSHA256, sha256Hex("script"));
    EXPECT_EQ(p.StdinPath, "");
    // A skipped source leaves the code page unset and opens no entry; only the digest of its input
    // is recorded. A program that is not found, by contrast, still gets its code page and both
    // output entries.
    EXPECT_EQ(p.CodePage, 0);
    EXPECT_TRUE(store.order.empty());
    EXPECT_NE(log.text().find("Skip Command " + helper +
                              " [--cmdhelper env]: CIM / WMI access is denied (cim: required, summary/cim.json)"),
              std::string::npos)
        << log.text();

    s.cim = "optional";
    s.stdinText.clear();
    s.timeout = 0;
    p = runCommandSource(ctx, "Opt", s);
    EXPECT_EQ(p.CIM, "without_cim");
    EXPECT_NE(store.text("process/Opt/stdout").find("\nWL_CIM=denied\n"), std::string::npos);
    EXPECT_NE(
        log.text().find("Collect Command " + helper + " [--cmdhelper env] (timeout 10m0s, without CIM: WL_CIM=denied)"),
        std::string::npos)
        << log.text();
}

TEST_F(CommandSourceTest, BundledProgramFromThePack) {
    std::string bin = paths_join(paths_join(temp, "pack"), "bin");
    ASSERT_FALSE(mkdirAll(bin, 0755));
    // The pack holds a copy of the helper under a bare name.
    std::string self = wltest::selfPath();
    std::string copy = paths_join(bin, "packed.exe");
    {
        // Both files are destroyed with this block, before the run: Linux refuses to execute a
        // file that is still open for writing.
        std::unique_ptr<OSFile> in, out;
        ASSERT_FALSE(OSFile::open(self, OSFile::Mode::ReadOnly, 0, in));
        ASSERT_FALSE(OSFile::open(copy, OSFile::Mode::CreateTruncate, 0755, out));
        std::string buf(1 << 16, '\0');
        size_t got = 0;
        while (!in->read(buf.data(), buf.size(), got) && got > 0) out->write(std::string_view(buf.data(), got));
    }
#ifndef _WIN32
    ::chmod(copy.c_str(), 0755);
#endif
    CommandSource s;
    // Not built with source(), which would name the usual helper. The copy lies only in the pack
    // under ctx.tempDir, so a run without errors shows that the pack was searched.
    s.cmd = "packed.exe";
    s.args = {"--cmdhelper", "exit", "0"};
    Process p = runCommandSource(ctx, "Art", s);
    EXPECT_TRUE(p.Errors.empty()) << p.Errors[0];
    EXPECT_EQ(p.Program, "");
    EXPECT_EQ(p.Name, "packed.exe");
}
