// Tested by tests/commands/env_test.cpp, tests/commands/source_test.cpp and tests/drives/sim_test.cpp.
#include "collector/commands/cmdenv.h"

#include "platform/process.h"
#include "collector/pathsafety/wow64.h"
#include "common/format.h"
#include "common/paths.h"

namespace wl::commands {

// Builds the environment and working directory a command starts with, and finds the program file
// to start. commandEnv filters the collector's own environment through hardenEnv and this list,
// then appends the values the collector sets itself. resolveCommand walks the system directories
// through lookIn, where a hit counts once isFile has taken it through the WOW64 mapping,
// judgeProgramPath and statStrict. Those two are globals read at each call, so a replacement takes
// effect from the next lookup. New entries here must be upper case, because dropped compares them
// with an upper-cased name.
const std::vector<std::string> commandDropEnv = {
    // Interpreters and their package managers.
    "NODE_OPTIONS",
    "NODE_PATH",
    "NPM_CONFIG_*",
    "PYTHONPATH",
    "PYTHONHOME",
    "PYTHONSTARTUP",
    "PYTHONUSERBASE",
    "PYTHONINSPECT",
    "PERL5LIB",
    "PERLLIB",
    "PERL5OPT",
    "RUBYOPT",
    "RUBYLIB",
    "GEM_HOME",
    "GEM_PATH",
    "BUNDLE_GEMFILE",
    // Java and Go.
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "MAVEN_OPTS",
    "GRADLE_OPTS",
    "CLASSPATH",
    "GOFLAGS",
    "GOTOOLCHAIN",
    "GOPATH",
    "GOENV",
    // .NET start-up hooks and profilers.
    "DOTNET_STARTUP_HOOKS",
    "DOTNET_ADDITIONAL_DEPS",
    "COR_ENABLE_PROFILING",
    "COR_PROFILER",
    "COR_PROFILER_PATH",
    "CORECLR_ENABLE_PROFILING",
    "CORECLR_PROFILER",
    "CORECLR_PROFILER_PATH",
    // Loaders and shells.
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
    "LD_AUDIT",
    "DYLD_*",
    "BASH_ENV",
    "ENV",
    "SHELLOPTS",
    "BASHOPTS",
    "PS4",
    "PROMPT_COMMAND",
    "IFS",
    "CDPATH",
    // Git and the XDG directories.
    "GIT_CONFIG*",
    "GIT_EXEC_PATH",
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_ASKPASS",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "XDG_CONFIG_DIRS",
    // PowerShell, PHP and Rust.
    "PSMODULEPATH",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "CARGO_HOME",
    "RUSTUP_HOME",
    "RUSTUP_TOOLCHAIN",
    // What the collector sets itself: an inherited value never passes for its own.
    "HOME",
    "PWD",
    "OLDPWD",
    "WL_CIM",
    "WL_LIST_ONLY_DRIVES",
    "WL_LIST_ONLY_VOLUMES",
    "WL_LIST_ONLY_MOUNTS",
    "WL_STDIN_BYTES",
};

std::function<PathVerdict(const std::string&)> judgeProgramPath = [](const std::string&) { return PathVerdict{}; };
std::function<Error(const std::string&, fs::FileInfo&)> statStrict = [](const std::string& p, fs::FileInfo& out) {
    return platform::process().lstatCandidate(p, out);
};
// The default still yields an entry, with nothing after the equals sign. An inherited entry of
// that name is in commandDropEnv, so it never stands beside this one.
std::function<std::string()> listOnlyDrivesEnv = [] { return std::string("WL_LIST_ONLY_DRIVES="); };
std::function<std::string()> listOnlyVolumesEnv = [] { return std::string("WL_LIST_ONLY_VOLUMES="); };

namespace {

std::string trimBlanks(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    // Text of nothing but blanks ends here, which also keeps npos out of the length computed
    // below.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

std::string joinText(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The directory that holds a Windows path.
std::string winDir(const std::string& p) {
    size_t s = p.find_last_of('\\');
    if (s == std::string::npos) return ".";
    // A file in the drive's root keeps the backslash: "C:\Windows" gives "C:\", as a bare "C:"
    // would mean the current directory of that drive. "C:\Windows\System32" gives "C:\Windows".
    if (s == 2 && p.size() > 1 && p[1] == ':') return p.substr(0, 3);
    return p.substr(0, s);
}

std::string joinWin(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '\\' || dir.back() == '/') return dir + name;
    return dir + "\\" + name;
}

}  // namespace

std::string envName(const std::string& entry) {
    // The search starts at the second character, so "=C:=C:\dir" gives "=C:" and not an empty
    // name. An entry without a further equals sign is its own name.
    size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string::npos;
    if (eq == std::string::npos) return entry;
    return entry.substr(0, eq);
}

bool dropped(const std::string& name) {
    // Windows takes variable names without regard to case, so "Path" and "PATH" must compare
    // equal.
    std::string up = paths::upperASCII(name);
    for (const std::string& pat : commandDropEnv) {
        if (!pat.empty() && pat.back() == '*') {
            // The star itself is left out of the comparison: "GIT_CONFIG*" removes
            // GIT_CONFIG_COUNT and also plain GIT_CONFIG.
            if (up.compare(0, pat.size() - 1, pat, 0, pat.size() - 1) == 0 && up.size() >= pat.size() - 1) return true;
        } else if (up == pat) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> hardenEnv(const std::vector<std::string>& inherited, const std::string& workDir,
                                   const std::string& pathValue, bool setPath) {
    std::vector<std::string> out;
    out.reserve(inherited.size() + 4);
    for (const std::string& e : inherited) {
        std::string name = envName(e);
        if (dropped(name)) continue;
        // Without setPath the inherited PATH passes through unchanged; with it, the old value must
        // go before the new one is appended.
        if (setPath && paths::upperASCII(name) == "PATH") continue;
        out.push_back(e);
    }
    // HOME, PWD and GOTOOLCHAIN are in commandDropEnv, so the loop has already removed inherited
    // copies and the names do not occur twice.
    out.push_back("HOME=" + workDir);
    out.push_back("PWD=" + workDir);
    // Keeps the go command on its installed toolchain instead of switching to or downloading
    // another.
    out.push_back("GOTOOLCHAIN=local");
    if (setPath) out.push_back("PATH=" + pathValue);
    return out;
}

// Goes into the child's environment; the collector's own lookup takes its extensions from
// pathExts.
const char* const commandPathExt = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

std::vector<std::string> commandPathDirs() {
    std::string root = pathsafety::cachedWindowsRoot();
    std::string sys = root + "\\System32";
    return {sys, sys + "\\Wbem", sys + "\\WindowsPowerShell\\v1.0", root};
}

std::string commandComspec() { return pathsafety::cachedWindowsRoot() + "\\System32\\cmd.exe"; }

std::vector<std::string> commandEnv(const std::string& workDir) {
    std::vector<std::string> inherited;
    for (const std::string& e : platform::process().inheritedEnvironment()) {
        std::string up = paths::upperASCII(envName(e));
        // These two are not in commandDropEnv, so they are taken out here; otherwise the values
        // appended below would stand beside the inherited ones.
        if (up != "PATHEXT" && up != "COMSPEC") inherited.push_back(e);
    }
    std::vector<std::string> env =
        hardenEnv(inherited, workDir, platform::process().searchPathOf(commandPathDirs()), true);
    env.push_back(std::string("PATHEXT=") + commandPathExt);
    env.push_back("COMSPEC=" + commandComspec());
    env.push_back(listOnlyDrivesEnv());
    env.push_back(listOnlyVolumesEnv());
    return env;
}

Error commandWorkDir(const std::string& base, std::string& out) {
    if (!base.empty() && platform::process().isDirectory(base)) return platform::process().makeDirIn(base, "cmd", out);
    return platform::process().makeDirIn("", "cmd", out);
}

Error pickCommand(const std::string& name, const std::vector<std::string>& alternatives, std::string& out) {
    // Set before any check, so that the caller has a name for its record even when an error comes
    // back.
    out = name;
    // Nothing is queried in this case: a missing program shows up later, in resolveCommand.
    if (alternatives.empty()) return {};
    std::vector<std::string> candidates{name};
    candidates.insert(candidates.end(), alternatives.begin(), alternatives.end());
    for (const std::string& c : candidates) {
        fs::FileInfo info;
        Error err = platform::process().lstatCandidate(c, info);
        // A failure such as access denied does not prove that the file is absent, so the candidate
        // is taken and the search stops.
        if (!err || !err.is(ErrNotExist)) {
            out = c;
            return {};
        }
    }
    return errorf("%s not found (nor %s)", name, joinText(alternatives, ", "));
}

std::vector<std::string> pathExts(const std::string& text) {
    std::string t = trimBlanks(text);
    if (t.empty()) t = ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> out;
    for (const std::string& piece : paths::split(t, ';')) {
        std::string e = paths::lowerASCII(trimBlanks(piece));
        // A piece needs a dot and at least one more character: ".EXE; ;.;txt" gives just ".exe".
        if (e.size() > 1 && e[0] == '.') out.push_back(e);
    }
    return out;
}

Error lookIn(const std::string& name, const std::vector<std::string>& dirs, const std::vector<std::string>& exts,
             const std::function<bool(const std::string&)>& isFileFn, std::string& out) {
    // Such a name skips both the directories and isFileFn, so success here does not say that the
    // file exists.
    if (name.find_first_of("/\\") != std::string::npos) {
        out = name;
        return {};
    }
    std::vector<std::string> candidates{name};
    // A dot anywhere in the name turns the extensions off: "tool" is also tried as "tool.exe",
    // while "tool.exe" and "tool3.9" are tried as they stand.
    if (name.find('.') == std::string::npos) {
        for (const std::string& e : exts) candidates.push_back(name + e);
    }
    // The directory outranks the extension: a tool.cmd in the first directory wins over a tool.exe
    // in the second.
    for (const std::string& d : dirs) {
        for (const std::string& c : candidates) {
            std::string p = joinWin(d, c);
            if (isFileFn(p)) {
                out = p;
                return {};
            }
        }
    }
    out.clear();
    return errorf("%s not found in %s (the inherited PATH is not searched)", name, joinText(dirs, ";"));
}

std::vector<std::string> commandSearchDirs() {
    std::string root = pathsafety::cachedWindowsRoot();
    std::string sys = root + "\\System32";
    // For a 32-bit process Windows redirects System32 to the 32-bit programs, and Sysnative is the
    // alias that reaches the native ones. The Wbem and PowerShell directories below follow the
    // choice.
    if (pathsafety::sysnativeAvailable(pathsafety::isWow64(), root, dosDirExists)) sys = root + "\\Sysnative";
    return {sys, sys + "\\WindowsPowerShell\\v1.0", sys + "\\Wbem", root};
}

Error resolveCommand(const std::string& name, std::string& out) {
    return lookIn(name, commandSearchDirs(), pathExts(""), isFile, out);
}

bool dosDirExists(const std::string& winPath) {
    // The judge is asked about the parent, so for "C:\Windows\Sysnative" it sees "C:\Windows". A
    // target in its verdict is not used here.
    if (!judgeProgramPath(winDir(winPath)).why.empty()) return false;
    return platform::wow64().attributesSayDirectory(winPath);
}

bool statJudged(const std::string& winPathIn, fs::FileInfo& out) {
    std::string p = winPathIn;
    // The strict status query looks with redirection turned off, while a
    // program started by a 32-bit collector comes from the redirected place.
    if (pathsafety::isWow64()) p = pathsafety::wow64Path(p, pathsafety::cachedWindowsRoot());
    // The judge must see the path after the WOW64 mapping, so that the verdict and the status
    // query concern the file that would really start.
    PathVerdict v = judgeProgramPath(p);
    if (!v.why.empty()) return false;
    if (!v.target.empty()) p = v.target;
    return !statStrict(p, out);
}

bool isFile(const std::string& winPath) {
    fs::FileInfo info;
    // The info is read only after a successful query. A directory fails the second test even
    // though its query succeeds.
    return statJudged(winPath, info) && info.isRegular();
}

}  // namespace wl::commands
