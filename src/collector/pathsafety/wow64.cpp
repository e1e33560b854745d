// Tested by tests/collector/oddhosts_sim_test.cpp, tests/commands/env_test.cpp and tests/commands/run_test.cpp.
#include "collector/pathsafety/wow64.h"

#include <mutex>

#include "platform/process.h"
#include "common/paths.h"

namespace wl::pathsafety {

const Error ErrWow64Redirection = newError(
    "WOW64's file system redirection could not be turned off for the checks and opens of this 32 bit collector: not "
    "opened (issue #122)");

namespace {

// Directories below System32 that WOW64 leaves alone, in this order.
const char* const wow64ExemptDirs[] = {"catroot", "catroot2", "driverstore", "drivers\\etc", "logfiles", "spool"};

struct Wow64Place {
    const char* askedFor;
    const char* reached;
};
const Wow64Place wow64PlacesTable[] = {
    {"\\Sysnative", "\\System32"},
    {"\\System32", "\\SysWOW64"},
    {"\\lastgood\\System32", "\\lastgood\\SysWOW64"},
    {"\\regedit.exe", "\\SysWOW64\\regedit.exe"},
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() && paths::lowerASCII(a) == paths::lowerASCII(b);
}

std::optional<std::string> envVar(const std::string& name) {
    for (const std::string& e : platform::process().inheritedEnvironment()) {
        size_t eq = e.find('=', 1);
        if (eq == std::string::npos) continue;
        if (equalFoldASCII(std::string_view(e).substr(0, eq), name)) return e.substr(eq + 1);
    }
    return std::nullopt;
}

struct Caches {
    std::once_flag rootOnce, wowOnce;
    std::string root;
    bool wow = false;
};
Caches* g_caches = new Caches();

std::string defaultOSPathOf(const std::string& src, bool& ok) {
    size_t i = src.find_first_not_of('/');
    std::string p = i == std::string::npos ? std::string() : src.substr(i);
    ok = false;
    if (p.size() > 2 && p[1] == '/' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        std::string rest = p.substr(2);
        for (char& c : rest)
            if (c == '/') c = '\\';
        ok = true;
        return std::string(1, p[0]) + ":\\" + rest;
    }
    return {};
}

}  // namespace

Wow64PathHooks wow64Hooks = {
    [] { return true; },
    [](const std::string& src, std::string& win) {
        bool ok = false;
        win = defaultOSPathOf(src, ok);
        return ok;
    },
    [](const std::string& win) -> std::string {
        if (win.size() <= 2 || win[2] != '\\') return {};
        std::string rest = win.substr(3);
        while (!rest.empty() && rest.back() == '\\') rest.pop_back();
        for (char& c : rest)
            if (c == '\\') c = '/';
        return std::string(1, win[0]) + "/" + rest;
    },
    [](const std::string&) { return Error(); },
    [](const std::string&) { return Error(); },
};

std::string windowsRoot() {
    if (auto dir = platform::wow64().systemWindowsDirectory()) return *dir;
    if (auto sr = envVar("SystemRoot"); sr && !sr->empty()) return *sr;
    return "C:\\Windows";
}

std::string cachedWindowsRoot() {
    std::call_once(g_caches->rootOnce, [] { g_caches->root = windowsRoot(); });
    return g_caches->root;
}

bool isWow64() {
    std::call_once(g_caches->wowOnce, [] { g_caches->wow = platform::wow64().platformIsWow64(); });
    return g_caches->wow;
}

void resetWow64CacheForTest() {
    // The old caches are left behind on purpose: a once_flag cannot be reset.
    g_caches = new Caches();
}

bool sysnativeAvailable(bool wow64, const std::string& root, const std::function<bool(const std::string&)>& dirExists) {
    if (!wow64) return false;
    return dirExists(root + "\\Sysnative");
}

bool hasPathPrefixFold(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size()) return false;
    if (!equalFoldASCII(std::string_view(path).substr(0, prefix.size()), prefix)) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '\\';
}

bool wow64Exempt(const std::string& path, const std::string& sys32) {
    for (const char* d : wow64ExemptDirs) {
        if (hasPathPrefixFold(path, sys32 + "\\" + d)) return true;
    }
    return false;
}

std::string wow64Path(const std::string& path, const std::string& root) {
    std::string sys32 = root + "\\System32";
    std::string native = root + "\\Sysnative";
    if (hasPathPrefixFold(path, native)) return sys32 + path.substr(native.size());
    if (hasPathPrefixFold(path, sys32) && !wow64Exempt(path, sys32))
        return root + "\\SysWOW64" + path.substr(sys32.size());
    return path;
}

std::vector<std::string> wow64Places(const std::string& path, const std::string& root) {
    for (const Wow64Place& p : wow64PlacesTable) {
        std::string asked = root + p.askedFor;
        if (hasPathPrefixFold(path, asked)) return {root + p.reached + path.substr(asked.size())};
    }
    return {};
}

Error wow64RefusalOf(const std::string& path, const std::string& root,
                     const std::function<Error(const std::string& place)>& check) {
    for (const std::string& place : wow64Places(path, root)) {
        if (Error err = check(place)) return err;
    }
    return {};
}

Error wow64Refusal(const std::string& sourcePath, bool forStat) {
    if (!isWow64()) return {};
    if (!wow64Hooks.nativeThreadOK()) return pathError("open", sourcePath, ErrWow64Redirection);
    std::string win;
    if (!wow64Hooks.windowsOSPath(sourcePath, win)) return {};
    return wow64RefusalOf(win, cachedWindowsRoot(), [forStat](const std::string& place) -> Error {
        std::string src = wow64Hooks.osToFSPath(place);
        return forStat ? wow64Hooks.statRefusal(src) : wow64Hooks.openRefusal(src);
    });
}

}  // namespace wl::pathsafety
