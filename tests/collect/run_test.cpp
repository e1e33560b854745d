/*
 * Checks how newRun names a run, chooses and creates its output directory and reports a failure to
 * create it, and how the command line is parsed. The fixture points the host's function hooks at
 * lambdas that read its own fields, so a test sets fields first and then calls newRun. Two tests
 * replace the directory hook again: one to create real directories and inspect their permissions,
 * one to make creation fail.
 */
#include "collect/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include "common/paths.h"
#include "platform/host.h"
#include "platform/osfile.h"
#include "platform/override.h"

namespace wl {
namespace {

// Replaces the run set-up's machine queries with fakes for one test.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(makeTempDir("wlrun", tmp_));
        // The lambdas capture the fixture and read its fields when called, so a test can change a
        // field between two calls of newRun. The overrides are declared after the fields and so
        // are destroyed before them, which removes these lambdas while the fields they read still
        // exist.
        platform::host().hostName = [this](std::string& out) -> Error {
            if (hostErr) return newError("no host name");
            out = hostName;
            return {};
        };
        platform::host().getwd = [this](std::string& out) -> Error {
            if (wdErr) return newError("getwd failed");
            out = wd;
            return {};
        };
        platform::host().lookupEnv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            // An unset variable comes back as no value, which is distinct from one set to an empty
            // string.
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // 2024-05-01 13:45:07 UTC
        platform::host().now = [] { return std::chrono::system_clock::from_time_t(1714571107); };
        // Records the request and creates nothing on disk, so tests can pass paths that do not
        // exist on this machine.
        platform::host().mkdirAll = [this](const std::string& p, uint32_t perm) {
            made.push_back(p);
            perms.push_back(perm);
            return Error();
        };
    }
    void TearDown() override { removeAll(tmp_); }

    std::string hostName = "WS042";
    bool hostErr = false;
    std::string wd = "D:\\cases";
    bool wdErr = false;
    std::map<std::string, std::string> env;
    std::vector<std::string> made;
    std::vector<uint32_t> perms;
    std::string tmp_;

private:
    // Put back after TearDown.
    platform::ScopedOverride<decltype(platform::host().hostName)> hostName_{platform::host().hostName};
    platform::ScopedOverride<decltype(platform::host().getwd)> getwd_{platform::host().getwd};
    platform::ScopedOverride<decltype(platform::host().lookupEnv)> lookupEnv_{platform::host().lookupEnv};
    platform::ScopedOverride<decltype(platform::host().now)> now_{platform::host().now};
    platform::ScopedOverride<decltype(platform::host().mkdirAll)> mkdirAll_{platform::host().mkdirAll};
};

// The name is the host name and the UTC time joined by an underscore, with hyphens in place of the
// colons, which a Windows file name cannot contain. A case name goes in front with a hyphen.
TEST_F(RunTest, NamesFromHostCaseAndUtcTime) {
    Configuration cfg;
    wl::Run r = newRun(cfg, "");
    EXPECT_EQ(r.Name, "WS042_2024-05-01T13-45-07");
    EXPECT_EQ(r.StorePath, "WS042_2024-05-01T13-45-07.zip");
    EXPECT_EQ(r.LogfilePath, "WS042_2024-05-01T13-45-07.log");
    // An ordinary working directory gives bare file names, and no directory is requested.
    EXPECT_TRUE(made.empty());

    cfg.Case = "IR-17";
    EXPECT_EQ(newRun(cfg, "").Name, "IR-17-WS042_2024-05-01T13-45-07");

    // Without a host name the run falls back to a fixed word. The case is cleared first so that
    // its prefix does not show up in the expected name.
    hostErr = true;
    cfg.Case.clear();
    EXPECT_EQ(newRun(cfg, "").Name, "wrackline_2024-05-01T13-45-07");
}

// The option wins over the configured directory, and both win over the check of the working
// directory. With neither set, a system32 or temp working directory sends the output to the
// Desktop folder of the user profile. In those rows wantDir holds the profile folder, and the loop
// appends Desktop to it.
TEST_F(RunTest, OutputDirectoryChoice) {
    struct Case {
        const char* name;
        std::string option, configured, wd;
        bool wdErr;
        std::optional<std::string> profile;
        std::string wantDir;  // empty: the working directory
    } cases[] = {
        {"plain folder", "", "", "D:\\cases", false, "C:\\Users\\bob", ""},
        {"option wins over the zip rule", "out", "cfg", "C:\\Users\\a\\AppData\\Local\\Temp\\x", false, "C:\\Users\\a",
         "out"},
        {"configured directory", "", "cfgdir", "C:\\Windows\\System32", false, "C:\\Users\\a", "cfgdir"},
        {"system32 in any case", "", "", "c:\\windows\\SYSTEM32", false, "C:\\Users\\alice", "C:\\Users\\alice"},
        {"temp folder of an archive tool", "", "", "C:\\Users\\alice\\AppData\\Local\\Temp\\7zO1\\", false,
         "C:\\Users\\alice", "C:\\Users\\alice"},
        {"temp folder without USERPROFILE", "", "", "C:\\Users\\alice\\AppData\\Local\\Temp\\x", false, std::nullopt,
         "."},
        {"unreadable working directory", "", "", "", true, "C:\\Users\\a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One fixture serves all rows, so this is emptied to let the size checks below count the
        // current row's requests alone.
        made.clear();
        wd = c.wd;
        wdErr = c.wdErr;
        env.clear();
        if (c.profile) env["USERPROFILE"] = *c.profile;
        Configuration cfg;
        cfg.OutputDir = c.configured;
        wl::Run r = newRun(cfg, c.option);
        std::string dir = c.wantDir;
        // Rows with an option or a configured directory use wantDir as it stands. For the system32
        // row both are empty and wantDir is C:\Users\alice, so the expected directory is Desktop
        // below that. Without a profile, marked by a dot, it is plain Desktop with no leading dot.
        bool desktop = c.option.empty() && c.configured.empty() && !c.wantDir.empty();
        if (desktop) dir = c.wantDir == "." ? "Desktop" : paths::joinOS(c.wantDir, "Desktop");
        EXPECT_EQ(r.StorePath, paths::joinOS(dir, r.Name + ".zip"));
        EXPECT_EQ(r.LogfilePath, paths::joinOS(dir, r.Name + ".log"));
        if (dir.empty()) {
            EXPECT_TRUE(made.empty());
        } else {
            // An assertion that ends the test, because the next line indexes the first element.
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0], dir);
            EXPECT_EQ(perms[0], 0700u);
        }
    }
}

#ifdef _WIN32
// The SIDs allowed by a directory's DACL, and whether the DACL is protected
// from the parent's ACEs.
std::vector<std::string> allowedSids(const std::string& path, bool& isProtected) {
    std::vector<std::string> out;
    // Widens byte by byte, which is correct for ASCII paths.
    std::wstring w(path.begin(), path.end());
    DWORD n = 0;
    // The first call has no buffer and serves to learn the size needed; the second fills the
    // buffer.
    GetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &n);
    std::vector<BYTE> buf(n ? n : 1);
    if (!GetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION, buf.data(), n, &n)) return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(buf.data(), &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    // A missing or null DACL restricts nobody. It yields an empty list, which cannot equal the two
    // SIDs the caller expects.
    if (!GetSecurityDescriptorDacl(buf.data(), &present, &acl, &defaulted) || !present || !acl) return out;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // Any other kind of ACE leaves a marker in the list, so the caller's comparison fails
        // instead of passing over it. The header has the same layout in every ACE type, so reading
        // it after the cast is valid.
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            out.push_back("not allowed-type");
            continue;
        }
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(&a->SidStart, &text)) {
            out.emplace_back(text, text + wcslen(text));
            // The conversion allocates the string, and the caller must release it with LocalFree.
            LocalFree(text);
        }
    }
    return out;
}

std::string currentUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<BYTE> buf(n ? n : 1);
    GetTokenInformation(token, TokenUser, buf.data(), n, &n);
    CloseHandle(token);
    LPWSTR text = nullptr;
    // The SID pointer refers to memory inside buf, so buf has to live until the conversion is
    // done.
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
    std::string out(text, text + wcslen(text));
    LocalFree(text);
    return out;
}
#endif

TEST_F(RunTest, CreatesMissingLevelsOwnerOnly) {
    // Swaps the recording fake for the real function, since this test examines directories on
    // disk.
    platform::host().mkdirAll = [](const std::string& p, uint32_t perm) { return wl::mkdirAll(p, perm); };
    std::string out = paths::joinOS(tmp_, "out");
    // Neither out nor case1 exists yet, so one call has to create two levels, and both are checked
    // for permissions.
    std::string dir = paths::joinOS(out, "case1");
    wl::Run r = newRun(Configuration{}, dir);
    EXPECT_FALSE(r.OutputDirError) << r.OutputDirError.message();
    std::unique_ptr<OSFile> f;
    // Creating the archive file shows that the restricted directory still lets its owner write.
    ASSERT_FALSE(OSFile::open(r.StorePath, OSFile::Mode::CreateTruncate, 0600, f)) << r.StorePath;
    f->close();
    // Both new levels admit the owner alone.
#ifdef _WIN32
    std::vector<std::string> want = {currentUserSid(), "S-1-5-18"};
    // Both lists are sorted because the order of the ACEs does not matter here. S-1-5-18 is the
    // Local System account.
    std::sort(want.begin(), want.end());
    // Wine keeps no security descriptor where the file system has no
    // extended attributes: it answers with one made from the Unix mode that
    // the DACL set (0700 here, which admits the same two), without the
    // protection flag.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    for (const std::string& level : {out, dir}) {
        bool isProtected = false;
        std::vector<std::string> got = allowedSids(level, isProtected);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << level;
        if (!wine) EXPECT_TRUE(isProtected) << level;
    }
#else
    for (const std::string& level : {out, dir}) {
        struct stat st;
        ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
        // The mask drops the file type bits, leaving the permissions for an exact comparison.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }
#endif
}

TEST_F(RunTest, OutputDirectoryThatCannotBeCreated) {
    platform::host().mkdirAll = [](const std::string& p, uint32_t) {
        return pathError("mkdir", p, newError("read-only file system"));
    };
    // A failed creation does not stop newRun: the error is kept in the run, prefixed with the
    // directory, and the paths are still filled in.
    wl::Run r = newRun(Configuration{}, "ro");
    EXPECT_EQ(r.OutputDirError.message(), "could not create the output directory ro: mkdir ro: read-only file system");
    EXPECT_EQ(r.StorePath, paths::joinOS("ro", r.Name + ".zip"));
}

// One or two hyphens introduce a flag, and its value follows an equals sign or is the next
// argument. Parsing stops at the first argument that is not a flag, so -zzz after extra raises no
// problem and -o after rest sets nothing. Help requests ask for usage with an empty problem;
// errors ask for usage and describe the problem.
TEST(CommandLine, Options) {
    struct Case {
        std::vector<std::string> args;
        bool usage;
        std::string dir;
        std::string problem;
    } cases[] = {
        {{}, false, "", ""},
        {{"-o", "D:\\out"}, false, "D:\\out", ""},
        {{"-o=D:\\out"}, false, "D:\\out", ""},
        {{"--o", "x"}, false, "x", ""},
        {{"-o", "x", "extra", "-zzz"}, false, "x", ""},
        {{"rest", "-o", "x"}, false, "", ""},
        {{"-h"}, true, "", ""},
        {{"-help"}, true, "", ""},
        {{"--help"}, true, "", ""},
        {{"-x"}, true, "", "flag provided but not defined: -x"},
        {{"-o"}, true, "", "flag needs an argument: -o"},
        {{"-=x"}, true, "", "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.usage, c.usage) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.outputDir, c.dir);
        EXPECT_EQ(cl.problem, c.problem);
    }
    std::string usage = usageText("wrackline");
    EXPECT_NE(usage.find("-o string"), std::string::npos);
    EXPECT_NE(usage.find("Output directory for forensicstore and log file"), std::string::npos);
}

// Death tests need a child process that gtest cannot start under Wine; there
// the real program's exit status for -h is checked by dev.sh instead.
#ifndef _WIN32
TEST(CommandLineDeathTest, HelpPrintsUsageAndExitsWithTwo) {
    // This style runs the test binary afresh for the child, which repeats the test body up to the
    // death statement, including the assignment of the command line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::ScopedOverride args(platform::commandLine());
    platform::commandLine() = {"wrackline", "-h"};
    // NewRun takes its arguments from the platform's command line and exits in the child. The
    // pattern is matched against the child's standard error.
    EXPECT_EXIT(NewRun(Configuration{}), ::testing::ExitedWithCode(2), "Output directory for forensicstore");
    platform::commandLine() = {"wrackline", "-nope"};
    EXPECT_EXIT(NewRun(Configuration{}), ::testing::ExitedWithCode(2), "flag provided but not defined: -nope");
}
#endif

}  // namespace
}  // namespace wl
