// The command environment, the work directory and the program lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "collector/commands/cmdenv.h"
#include "collector/commands/command.h"
#include "platform/process.h"
#include "collector/pathsafety/wow64.h"
#include "common/paths.h"
#include "helper.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

using namespace wl;
using namespace wl::commands;
using namespace wl::pathsafety;
using namespace std::chrono_literals;

namespace {

// An absent value removes the variable, while an empty string is passed on as a value. On Windows
// the text is widened byte by byte, so names and values here have to be ASCII.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    std::wstring n(name.begin(), name.end());
    if (value) {
        std::wstring v(value->begin(), value->end());
        SetEnvironmentVariableW(n.c_str(), v.c_str());
    } else {
        SetEnvironmentVariableW(n.c_str(), nullptr);
    }
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

// Sets variables for the life of a test and restores them.
class EnvSet {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setEnv runs, because the pointer from getenv need not
        // survive a change of the environment. nullopt records that the variable was not set, so
        // the destructor removes it again.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setEnv(name, value);
    }
    ~EnvSet() {
        // Restores in reverse, because a variable may be set more than once. When PATHEXT is set
        // three times in one test, undoing from the end leaves the value from before the first
        // set; going forward would leave the second one.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setEnv(it->first, it->second);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(CommandEnvTest, DroppedNames) {
    // Pins the length of the list, so adding or removing a name has to be matched here.
    EXPECT_EQ(commandDropEnv.size(), 72u);
    struct Case {
        const char* name;
        bool dropped;
    };
    // Names compare without regard to case. Some entries match as prefixes and others only as
    // whole names: GIT_CONFIGX goes because it begins with GIT_CONFIG, while NODE_OPTIONSX and
    // ENVX stay although NODE_OPTIONS and ENV are dropped.
    const Case cases[] = {
        {"node_options", true},
        {"NODE_OPTIONSX", false},
        {"NPM_CONFIG_PREFIX", true},
        {"npm_config_", true},
        {"GIT_CONFIG", true},
        {"GIT_CONFIG_GLOBAL", true},
        {"GIT_CONFIGX", true},
        {"DYLD_INSERT_LIBRARIES", true},
        {"LD_PRELOAD", true},
        {"PythonPath", true},
        {"Home", true},
        {"PWD", true},
        {"WL_CIM", true},
        {"WL_STDIN_BYTES", true},
        {"=C:", false},
        {"Path", false},
        {"SystemRoot", false},
        {"ENV", true},
        {"ENVX", false},
        {"GOTOOLCHAIN", true},
    };
    for (const Case& c : cases) EXPECT_EQ(dropped(c.name), c.dropped) << c.name;
}

TEST(CommandEnvTest, EnvName) {
    // Windows keeps entries whose names begin with an equals sign, such as the current folder of a
    // drive. The sign that ends the name is therefore looked for after the first character;
    // stopping at the first one would give an empty name.
    EXPECT_EQ(envName("=C:=C:\\Users"), "=C:");
    EXPECT_EQ(envName("A=b=c"), "A");
    EXPECT_EQ(envName("NOEQUALS"), "NOEQUALS");
    EXPECT_EQ(envName("="), "=");
}

TEST(CommandEnvTest, HardenEnvKeepsOrderAndAppendsItsOwn) {
    std::vector<std::string> inherited = {
        "=C:=C:\\x",      "node_options=--require evil", "HOME=/victim", "PWD=/old", "WL_CIM=denied", "Path=C:\\bin",
        "NODE_OPTIONSX=1"};
    // What is kept stays in its inherited order and the collector's own entries follow. HOME and
    // PWD are first dropped and then appended with W, so neither appears twice.
    EXPECT_EQ(hardenEnv(inherited, "W", "", false),
              (std::vector<std::string>{"=C:=C:\\x", "Path=C:\\bin", "NODE_OPTIONSX=1", "HOME=W", "PWD=W",
                                        "GOTOOLCHAIN=local"}));
    // With the last argument true, the inherited Path is dropped despite its different case and
    // PATH comes last with the given value. Without it, above, Path passes through untouched.
    EXPECT_EQ(hardenEnv(inherited, "W", "C:\\safe", true),
              (std::vector<std::string>{"=C:=C:\\x", "NODE_OPTIONSX=1", "HOME=W", "PWD=W", "GOTOOLCHAIN=local",
                                        "PATH=C:\\safe"}));
}

// The PATH value commands get on this platform.
std::string expectedPath() {
    const std::string root = cachedWindowsRoot();
    // The order is part of the expected value, as the result is compared as one string. It is not
    // the order of the program lookup, which names the WindowsPowerShell folder before Wbem.
    const std::vector<std::string> dirs = {root + "\\System32", root + "\\System32\\Wbem",
                                           root + "\\System32\\WindowsPowerShell\\v1.0", root};
    return platform::process().searchPathOf(dirs);
}

TEST(CommandEnvTest, CommandEnvEndsWithTheCollectorsEntries) {
    std::vector<std::string> env = commandEnv("WD");
    // Stops here when there are fewer than eight entries, because env.end() - 8 would then point
    // before the start of the vector.
    ASSERT_GE(env.size(), 8u);
    std::vector<std::string> tail(env.end() - 8, env.end());
    const std::string root = cachedWindowsRoot();
    // The first three entries are those hardenEnv appends, followed by the fixed search settings.
    // The two WL_LIST_ONLY variables are present with empty values, which is not the same as being
    // left out.
    EXPECT_EQ(tail, (std::vector<std::string>{"HOME=WD", "PWD=WD", "GOTOOLCHAIN=local", "PATH=" + expectedPath(),
                                              "PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC",
                                              "COMSPEC=" + root + "\\System32\\cmd.exe",
                                              "WL_LIST_ONLY_DRIVES=", "WL_LIST_ONLY_VOLUMES="}));
}

// PATH, PATHEXT and COMSPEC of the examined machine never reach a command:
// each appears once in the child's environment, with the collector's value.
TEST(CommandEnvTest, TheChildGetsItsOwnPathPathextAndComspec) {
    EnvSet vars;
    std::string evil = wltest::tempDir();
    // The list separator is derived from the form of the temporary path: a backslash means Windows
    // and a semicolon. The old PATH is kept behind the new folder, so the folder comes first in
    // any search that uses the inherited value.
    vars.set("PATH", evil + (evil.find('\\') != std::string::npos ? ";" : ":") +
                         (std::getenv("PATH") ? std::getenv("PATH") : ""));
    vars.set("PATHEXT", ".BAT;.EXE");
    vars.set("COMSPEC", "C:\\evil\\cmd.exe");
    std::string work;
    ASSERT_FALSE(commandWorkDir("", work));
    auto out = std::make_shared<SyncBuffer>(0);
    platform::ProcessSpec s;
    // The test program starts itself as the child. With these arguments it prints the environment
    // it really received, which shows what passed through process creation and not just what
    // commandEnv returned.
    s.path = wltest::selfPath();
    s.args = {"--cmdhelper", "env"};
    s.env = commandEnv(work);
    s.dir = work;
    s.stdoutSink = out;
    Error err;
    EXPECT_EQ(runCommand(s, 120s, err), Outcome::Exited);
    EXPECT_FALSE(err) << err.message();
    int64_t dropped = 0;
    std::string text = out->Freeze(dropped);
    std::map<std::string, std::vector<std::string>> seen;
    for (const std::string& line : paths::split(text, '\n')) {
        std::string l = line;
        // Strips the carriage return that text output on Windows puts before each newline;
        // otherwise it would end up in the compared values.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::string name = paths::lowerASCII(envName(l));
        // Cuts off the name and the equals sign. Lowering ASCII letters does not change the
        // length, so the size of the lowered name fits the line as printed. A variable printed
        // twice gives two values here, and the comparisons below with one-element vectors then
        // fail.
        if (name == "path" || name == "pathext" || name == "comspec") seen[name].push_back(l.substr(name.size() + 1));
    }
    EXPECT_EQ(seen["path"], std::vector<std::string>{expectedPath()}) << text;
    EXPECT_EQ(seen["pathext"], std::vector<std::string>{".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"});
    EXPECT_EQ(seen["comspec"], std::vector<std::string>{cachedWindowsRoot() + "\\System32\\cmd.exe"});
    // Looks through the whole output, so the folder may not come in through some other variable
    // either.
    EXPECT_EQ(text.find(evil), std::string::npos) << text;
    // commandWorkDir creates the folder and leaves it to the caller to remove.
    wltest::removeTree(work);
    wltest::removeTree(evil);
}

TEST(CommandEnvTest, TheChildSeesNoneOfTheHooks) {
    EnvSet vars;
    // The loader reads this variable when a program starts, so setting it now does not touch the
    // running test, only a child that would inherit it.
    vars.set("LD_PRELOAD", "/nonexistent/libhook.so");
    vars.set("PYTHONPATH", "/tmp/evil");
    vars.set("NODE_OPTIONS", "--require /tmp/evil.js");
    vars.set("HOME", "/tmp/victim-home");
    vars.set("WL_KEEP_ME", "kept");
    std::string work;
    ASSERT_FALSE(commandWorkDir("", work));
    auto out = std::make_shared<SyncBuffer>(0);
    platform::ProcessSpec s;
    s.path = wltest::selfPath();
    s.args = {"--cmdhelper", "env"};
    s.env = commandEnv(work);
    s.dir = work;
    s.stdoutSink = out;
    Error err;
    EXPECT_EQ(runCommand(s, 30s, err), Outcome::Exited);
    EXPECT_FALSE(err) << err.message();
    int64_t dropped = 0;
    // The added newline lets the first variable be found like the rest. Searching for a newline
    // before the name also keeps a longer name that merely ends in HOME from matching.
    std::string text = "\n" + out->Freeze(dropped);
    for (const char* hook : {"\nLD_PRELOAD=", "\nPYTHONPATH=", "\nNODE_OPTIONS=", "\nHOME=/tmp/victim-home"})
        EXPECT_EQ(text.find(hook), std::string::npos) << hook << text;
    EXPECT_NE(text.find("\nHOME=" + work + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPWD=" + work + "\n"), std::string::npos) << text;
    // An ordinary variable has to get through: the environment is filtered, not replaced.
    EXPECT_NE(text.find("\nWL_KEEP_ME=kept\n"), std::string::npos) << text;

    s.args = {"--cmdhelper", "pwd"};
    // The first buffer still holds the environment listing, so the second run gets one of its own.
    // Assigning out alone is not enough, because s keeps its own shared pointer to the old buffer.
    out = std::make_shared<SyncBuffer>(0);
    s.stdoutSink = out;
    EXPECT_EQ(runCommand(s, 30s, err), Outcome::Exited);
    // Compares the whole output, so the child must run in the work directory and print nothing
    // else.
    EXPECT_EQ(out->Freeze(dropped), work);
    wltest::removeTree(work);
}

TEST(CommandEnvTest, WorkDirInTheBaseOrTheTemporaryFolder) {
    std::string base = wltest::tempDir();
    std::string a, b;
    ASSERT_FALSE(commandWorkDir(base, a));
    ASSERT_FALSE(commandWorkDir(base, b));
    // Two calls with the same base must give different folders, so that commands do not share one.
    EXPECT_NE(a, b);
    std::string sep = base.find('\\') != std::string::npos ? "\\" : "/";
    EXPECT_EQ(a.rfind(base + sep + "cmd", 0), 0u) << a;
    EXPECT_TRUE(platform::process().isDirectory(a));
    std::string c;
    // A base that does not exist is no error: the folder is made outside it instead, in the
    // temporary folder.
    ASSERT_FALSE(commandWorkDir(base + sep + "missing", c));
    EXPECT_EQ(c.find(base), std::string::npos) << c;
    EXPECT_TRUE(platform::process().isDirectory(c));
    // This one lies outside base and needs its own removal, while a and b go with base.
    wltest::removeTree(c);
    wltest::removeTree(base);
}

TEST(ProgramLookupTest, PathExts) {
    EXPECT_EQ(pathExts(""), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
    EXPECT_EQ(pathExts("   "), (std::vector<std::string>{".com", ".exe", ".bat", ".cmd"}));
    // Entries are trimmed, and those without a leading dot or with nothing after it are skipped: "
    // .exe " becomes .exe, while cmd and the lone dot are dropped. Since one entry is left, the
    // defaults do not come in.
    EXPECT_EQ(pathExts(" .exe ;cmd;."), (std::vector<std::string>{".exe"}));
    EXPECT_EQ(pathExts(".PS1;.Exe"), (std::vector<std::string>{".ps1", ".exe"}));
}

TEST(ProgramLookupTest, LookIn) {
    const std::vector<std::string> dirs = {"D1", "D2"};
    const std::vector<std::string> exts = {".com", ".exe"};
    std::vector<std::string> asked;
    // File names compare without regard to case, as on Windows.
    auto isFile = [&](const std::string& p) {
        // Records each path before answering, so the tests can check the order of the probes and
        // not just the result.
        asked.push_back(p);
        std::string l = paths::lowerASCII(p);
        return l == "d2\\netsh.exe" || l == "d1\\tool";
    };
    std::string out;
    EXPECT_FALSE(lookIn("netsh", dirs, exts, isFile, out));
    EXPECT_EQ(out, "D2\\netsh.exe");
    // Each folder is gone through completely before the next: first the bare name, then the
    // extensions in their order. The sixth probe is the first hit and ends the search.
    EXPECT_EQ(asked, (std::vector<std::string>{"D1\\netsh", "D1\\netsh.com", "D1\\netsh.exe", "D2\\netsh",
                                               "D2\\netsh.com", "D2\\netsh.exe"}));

    // A name with an extension is looked for only under that name.
    asked.clear();
    EXPECT_FALSE(lookIn("NETSH.EXE", dirs, exts, isFile, out));
    // The result keeps the spelling of the request, not that of the file found.
    EXPECT_EQ(out, "D2\\NETSH.EXE");
    EXPECT_EQ(asked, (std::vector<std::string>{"D1\\NETSH.EXE", "D2\\NETSH.EXE"}));

    // The name itself comes before the extended names.
    EXPECT_FALSE(lookIn("tool", dirs, exts, isFile, out));
    EXPECT_EQ(out, "D1\\tool");

    // A name with a slash or a backslash is used as it is, unchecked.
    asked.clear();
    for (const char* n : {"C:\\Tools\\x.exe", "sub\\x.exe", "sub/x"}) {
        EXPECT_FALSE(lookIn(n, dirs, exts, isFile, out));
        EXPECT_EQ(out, n);
    }
    EXPECT_TRUE(asked.empty());

    // The message lists the searched folders, joined by semicolons, so a reader can tell where the
    // program was expected.
    Error err = lookIn("absent", dirs, exts, isFile, out);
    EXPECT_EQ(err.message(), "absent not found in D1;D2 (the inherited PATH is not searched)");
}

TEST(ProgramLookupTest, PickCommand) {
    platform::ScopedOverride lstat(platform::process().lstatCandidate);
    std::vector<std::string> asked;
    platform::process().lstatCandidate = [&](const std::string& p, fs::FileInfo& out) -> Error {
        asked.push_back(p);
        if (p == "there.exe") return {};
        if (p == "locked.exe") return pathError("lstat", p, ErrPermission);
        return pathError("lstat", p, ErrNotExist);
    };
    std::string out;
    EXPECT_FALSE(pickCommand("missing.exe", {}, out));
    EXPECT_EQ(out, "missing.exe");
    // With no alternatives the name is returned without touching the disk, even though this file
    // would not be found.
    EXPECT_TRUE(asked.empty());

    EXPECT_FALSE(pickCommand("missing.exe", {"gone.exe", "there.exe", "locked.exe"}, out));
    EXPECT_EQ(out, "there.exe");
    // Only ErrNotExist moves on to the next candidate. A file that is there but may not be read
    // counts as found, so locked.exe wins over there.exe simply by coming first.
    EXPECT_FALSE(pickCommand("missing.exe", {"locked.exe", "there.exe"}, out));
    EXPECT_EQ(out, "locked.exe");

    Error err = pickCommand("missing.exe", {"gone.exe", "absent.exe"}, out);
    EXPECT_EQ(err.message(), "missing.exe not found (nor gone.exe, absent.exe)");
    // On failure out still holds the wanted name, so a caller can go on and report it.
    EXPECT_EQ(out, "missing.exe");
}

TEST(Wow64Test, PrefixAndMapping) {
    const std::string root = "C:\\Windows";
    EXPECT_TRUE(hasPathPrefixFold("c:\\windows\\system32\\x", "C:\\Windows\\System32"));
    EXPECT_TRUE(hasPathPrefixFold("C:\\Windows\\System32", "C:\\Windows\\System32"));
    // The prefix has to end at a backslash or at the end of the path. System32x is another folder,
    // and a forward slash does not count as a separator.
    EXPECT_FALSE(hasPathPrefixFold("C:\\Windows\\System32x", "C:\\Windows\\System32"));
    EXPECT_FALSE(hasPathPrefixFold("C:\\Windows\\System32/x", "C:\\Windows\\System32"));

    struct Case {
        const char* path;
        const char* mapped;
        std::vector<std::string> places;
    };
    // mapped is where a 32-bit process really ends up, and places are the locations to be checked
    // as well. They differ for exempt folders: drivers\etc and DriverStore keep their path, yet
    // their SysWOW64 counterpart is still listed. For notepad.exe, outside the redirected folders,
    // the list is empty.
    const Case cases[] = {
        {"C:\\Windows\\Sysnative\\cmd.exe", "C:\\Windows\\System32\\cmd.exe", {"C:\\Windows\\System32\\cmd.exe"}},
        {"c:\\windows\\system32\\cmd.exe", "C:\\Windows\\SysWOW64\\cmd.exe", {"C:\\Windows\\SysWOW64\\cmd.exe"}},
        {"C:\\Windows\\System32\\drivers\\etc\\hosts",
         "C:\\Windows\\System32\\drivers\\etc\\hosts",
         {"C:\\Windows\\SysWOW64\\drivers\\etc\\hosts"}},
        {"C:\\Windows\\System32\\DriverStore\\x",
         "C:\\Windows\\System32\\DriverStore\\x",
         {"C:\\Windows\\SysWOW64\\DriverStore\\x"}},
        {"C:\\Windows\\System32\\drivers\\x.sys",
         "C:\\Windows\\SysWOW64\\drivers\\x.sys",
         {"C:\\Windows\\SysWOW64\\drivers\\x.sys"}},
        {"C:\\Windows\\lastgood\\System32\\a",
         "C:\\Windows\\lastgood\\System32\\a",
         {"C:\\Windows\\lastgood\\SysWOW64\\a"}},
        {"C:\\Windows\\regedit.exe", "C:\\Windows\\regedit.exe", {"C:\\Windows\\SysWOW64\\regedit.exe"}},
        {"C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe", {}},
        {"C:\\Windows\\System32x\\a", "C:\\Windows\\System32x\\a", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wow64Path(c.path, root), c.mapped) << c.path;
        EXPECT_EQ(wow64Places(c.path, root), c.places) << c.path;
    }

    std::vector<std::string> checked;
    Error refused = newError("refused");
    // The callback is run on the mapped place, not on the path passed in, and its error is
    // returned unchanged.
    Error err = wow64RefusalOf("C:\\Windows\\System32\\x", root, [&](const std::string& p) {
        checked.push_back(p);
        return refused;
    });
    EXPECT_TRUE(err.is(refused));
    EXPECT_EQ(checked, (std::vector<std::string>{"C:\\Windows\\SysWOW64\\x"}));
    // A path without places never reaches the callback, so there is no refusal even though this
    // callback refuses everything.
    EXPECT_FALSE(wow64RefusalOf("C:\\Users\\x", root, [&](const std::string&) { return refused; }));

    bool asked = false;
    // The lambda assigns and returns true. It would make the answer true if it were called, so
    // both checks together show that the first argument settles the matter before any probe.
    EXPECT_FALSE(sysnativeAvailable(false, root, [&](const std::string&) { return asked = true; }));
    EXPECT_FALSE(asked);
    EXPECT_TRUE(sysnativeAvailable(true, root, [&](const std::string& p) { return p == "C:\\Windows\\Sysnative"; }));
}

TEST(Wow64Test, WindowsRootFallbacks) {
    platform::ScopedOverride wow64Calls(platform::wow64());
    EnvSet vars;
    // The system call wins while it gives a result, even though SystemRoot names another folder.
    // Each step below takes away one source: first the call, then the variable, where an empty
    // value counts as unset, until the fixed C:\Windows is left.
    platform::wow64().systemWindowsDirectory = [] { return std::optional<std::string>("D:\\WINNT"); };
    vars.set("SystemRoot", "E:\\Windows");
    EXPECT_EQ(windowsRoot(), "D:\\WINNT");
    platform::wow64().systemWindowsDirectory = [] { return std::optional<std::string>(); };
    EXPECT_EQ(windowsRoot(), "E:\\Windows");
    vars.set("SystemRoot", "");
    EXPECT_EQ(windowsRoot(), "C:\\Windows");
}

#ifndef _WIN32
// On the simulated host: programs are the files of the simulated system
// directories.
class SimLookupTest : public testing::Test {
protected:
    wl::testhooks::MachineCachesScope caches_;
    // Members are destroyed in reverse order, so the environment is put back before caches_ ends.
    EnvSet vars;
};

TEST_F(SimLookupTest, SystemDirectoriesOnly) {
    wltest::SimRoot sim;
    sim.writeFile("C/Windows/System32/netsh.exe", "x", true);
    sim.writeFile("C/Windows/System32/Wbem/WMIC.exe", "x", true);
    sim.writeFile("C/Windows/System32/tool.foo", "x", true);
    sim.writeFile("C/Windows/hh.exe", "x", true);
    sim.writeFile("C/Windows/System32/drivers/etc/hosts", "x");
    ::symlink(sim.path("C/Windows/hh.exe").c_str(), sim.path("C/Windows/System32/linked.exe").c_str());
    ::mkdir(sim.path("C/Windows/System32/dir.exe").c_str(), 0755);
    // The inherited PATH leads to a program that must never run.
    std::string evil = wltest::tempDir();
    {
        std::ofstream o(evil + "/evil.exe");
        o << "#!/bin/sh\n";
    }
    vars.set("PATH", evil + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    vars.set("PATHEXT", std::nullopt);

    struct Case {
        const char* name;
        const char* found;  // empty: not found
    };
    // The paths returned are built from the request plus a lower-case extension, so wmic gives
    // wmic.exe although the file is named WMIC.exe.
    const Case cases[] = {
        {"netsh", "C:\\Windows\\System32\\netsh.exe"},
        {"NETSH.EXE", "C:\\Windows\\System32\\NETSH.EXE"},
        {"wmic", "C:\\Windows\\System32\\Wbem\\wmic.exe"},
        {"hh", "C:\\Windows\\hh.exe"},
        {"evil", ""},
        {"evil.exe", ""},
        {"linked.exe", ""},  // a link is not followed
        {"dir.exe", ""},     // a directory is no program
        {"tool", ""},        // .foo is no default extension
    };
    for (const Case& c : cases) {
        std::string out;
        Error err = resolveCommand(c.name, out);
        if (*c.found) {
            EXPECT_FALSE(err) << c.name << ": " << err.message();
            EXPECT_EQ(out, c.found) << c.name;
        } else {
            EXPECT_TRUE(err) << c.name << " found as " << out;
        }
    }
    std::string out;
    // The lookup has its own folder order, and this text pins it.
    EXPECT_EQ(resolveCommand("evil", out).message(),
              "evil not found in C:\\Windows\\System32;C:\\Windows\\System32\\WindowsPowerShell\\v1.0;"
              "C:\\Windows\\System32\\Wbem;C:\\Windows (the inherited PATH is not searched)");

    // The inherited PATHEXT does not choose the program either.
    vars.set("PATHEXT", ".FOO");
    // tool.foo exists in System32, so this would succeed if the inherited PATHEXT were read.
    EXPECT_TRUE(resolveCommand("tool", out)) << out;
    sim.writeFile("C/Windows/System32/netsh.bat", "x", true);
    vars.set("PATHEXT", ".BAT;.EXE");
    EXPECT_FALSE(resolveCommand("netsh", out));
    // Both netsh.bat and netsh.exe exist now, and the inherited list puts .BAT first. The built-in
    // order tries .exe before .bat.
    EXPECT_EQ(out, "C:\\Windows\\System32\\netsh.exe");

    // The path judge's refusal counts as not found.
    {
        platform::ScopedOverride judge(judgeProgramPath);
        judgeProgramPath = [](const std::string& p) {
            // A reason in the first field is a refusal. The test matches netsh.exe and netsh.bat
            // alike, so no candidate is left. The block limits the override to this one call.
            return PathVerdict{p.find("System32\\netsh") != std::string::npos ? "on the way, through a link" : "", ""};
        };
        EXPECT_TRUE(resolveCommand("netsh", out));
    }
    wltest::removeTree(evil);
}

// A command's own calls of bare names reach the programs of the simulated
// system directories, not those of the inherited PATH, and the Linux
// system folders still serve the simulated programs.
TEST_F(SimLookupTest, BareNamesInACommandReachTheSystemPrograms) {
    wltest::SimRoot sim;
    sim.writeFile("C/Windows/System32/whoami.exe", "#!/bin/sh\necho system\n", true);
    // The simulated shell calls whoami.exe by its bare name and pipes it through tr, which comes
    // from the Linux folders. The expected SYSTEM therefore proves two things at once: the right
    // whoami.exe ran, and tr was found.
    sim.writeFile("C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe", "#!/bin/sh\nwhoami.exe | tr a-z A-Z\n",
                  true);
    std::string evil = wltest::tempDir();
    {
        // The block closes the file before anything could run it; Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream o(evil + "/whoami.exe");
        o << "#!/bin/sh\necho evil\n";
    }
    ::chmod((evil + "/whoami.exe").c_str(), 0755);
    vars.set("PATH", evil + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    std::string program;
    ASSERT_FALSE(resolveCommand("powershell", program));
    std::string work;
    ASSERT_FALSE(commandWorkDir("", work));
    auto out = std::make_shared<SyncBuffer>(0);
    platform::ProcessSpec s;
    s.path = program;
    s.env = commandEnv(work);
    s.dir = work;
    s.stdoutSink = out;
    Error err;
    EXPECT_EQ(runCommand(s, 120s, err), Outcome::Exited);
    EXPECT_FALSE(err) << err.message();
    int64_t dropped = 0;
    EXPECT_EQ(out->Freeze(dropped), "SYSTEM\n");
    wltest::removeTree(work);
    wltest::removeTree(evil);
}

TEST_F(SimLookupTest, WindowsDirectoryFromTheHostDescription) {
    // The raw string holds JSON, where the doubled backslash stands for one, so the folder is
    // D:\WINNT.
    wltest::SimRoot sim(R"({"windows_dir": "D:\\WINNT"})");
    sim.writeFile("D/WINNT/System32/ipconfig.exe", "x", true);
    std::string out;
    EXPECT_FALSE(resolveCommand("ipconfig", out));
    EXPECT_EQ(out, "D:\\WINNT\\System32\\ipconfig.exe");
    // No taskkill.exe was written, so this path is put together from the Windows folder without
    // checking that the file exists.
    EXPECT_EQ(taskkillPath(), "D:\\WINNT\\System32\\taskkill.exe");
}

TEST_F(SimLookupTest, Wow64WithSysnative) {
    wltest::SimRoot sim(R"({"wow64": true})");
    // The native shell, seen by the 32-bit collector through Sysnative; the
    // check looks at the place the path maps to.
    sim.writeFile("C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe", "x", true);
    ::mkdir(sim.path("C/Windows/Sysnative").c_str(), 0755);
    EXPECT_TRUE(isWow64());
    std::string out;
    EXPECT_FALSE(resolveCommand("powershell.exe", out));
    // The file was written below System32, but the result names Sysnative: a 32-bit process that
    // asked for System32 would be led to SysWOW64.
    EXPECT_EQ(out, "C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST_F(SimLookupTest, Wow64WithoutSysnative) {
    wltest::SimRoot sim(R"({"wow64": true})");
    sim.writeFile("C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe", "x", true);
    std::string out;
    // Only the 64-bit file: what the 32-bit collector would start is missing.
    EXPECT_TRUE(resolveCommand("powershell.exe", out));
    sim.writeFile("C/Windows/SysWOW64/WindowsPowerShell/v1.0/powershell.exe", "x", true);
    EXPECT_FALSE(resolveCommand("powershell.exe", out));
    // The returned path says System32 although the file found lies in SysWOW64, because
    // redirection takes the 32-bit process there when it starts the program.
    EXPECT_EQ(out, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}
#endif
