// Tested by tests/pathsafety/judge_test.cpp, tests/pathsafety/wine_test.cpp and tests/pathsafety/winpath_test.cpp.
#include "collector/pathsafety/winpath.h"

#include "common/casefold.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::pathsafety {

namespace {

const std::string_view kDevicePrefix = "\\Device\\";
const std::string_view kNetworkPrefix = "\\\\";

// Go's strings.SplitN: at most n pieces, the last holding the remainder.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) break;
        out.push_back(s.substr(0, i));
        s = s.substr(i + 1);
    }
    out.push_back(s);
    return out;
}

// The whole path with one trailing backslash removed, plus a backslash.
WinRoot wholeRoot(std::string_view path) {
    std::string_view p = path;
    if (!p.empty() && p.back() == '\\') p.remove_suffix(1);
    return {std::string(p) + "\\", ""};
}

WinRoot twoNameRoot(std::string_view prefix, std::string_view remainder, std::string_view path) {
    bool network = prefix == kNetworkPrefix;
    auto pieces = splitN(remainder, '\\', network ? 3 : 2);
    std::string pre(path.substr(0, prefix.size()));  // the prefix as written
    if (!network && pieces.size() == 2) return {pre + std::string(pieces[0]) + "\\", std::string(pieces[1])};
    if (network && pieces.size() == 3)
        return {pre + std::string(pieces[0]) + "\\" + std::string(pieces[1]) + "\\", std::string(pieces[2])};
    if (network && pieces.size() == 2) return {pre + std::string(pieces[0]) + "\\" + std::string(pieces[1]) + "\\", ""};
    return wholeRoot(path);
}

bool isDrivePath(std::string_view p) {
    return p.size() > 2 && paths::isASCIILetter(p[0]) && p[1] == ':' && p[2] == '\\';
}

bool isNetworkForm(std::string_view p) {
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\' && !(p.size() >= 4 && p[2] == '?' && p[3] == '\\');
}

std::string joinElems(const std::string& root, const std::vector<std::string>& elems, size_t n) {
    std::string out = root;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += '\\';
        out += elems[i];
    }
    return out;
}

}  // namespace

WinRoot winRoot(std::string_view path) {
    if (path.size() >= 2 && paths::isASCIILetter(path[0]) && path[1] == ':')
        return {std::string(path.substr(0, 2)) + "\\", std::string(path.substr(2))};
    if (hasPrefixFold(path, "\\\\?\\Volume{")) {
        size_t brace = path.find('}');
        if (brace != std::string_view::npos)
            return {std::string(path.substr(0, brace + 1)) + "\\", std::string(path.substr(brace + 1))};
    }
    if (hasPrefixFold(path, kDevicePrefix)) return twoNameRoot(kDevicePrefix, path.substr(kDevicePrefix.size()), path);
    if (isNetworkForm(path)) return twoNameRoot(kNetworkPrefix, path.substr(kNetworkPrefix.size()), path);
    return wholeRoot(path);
}

WinSplit splitWinRoot(std::string_view path) {
    WinRoot r = winRoot(path);
    WinSplit out{r.root, {}};
    std::string_view rest = r.rest;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('\\', i);
        if (j == std::string_view::npos) j = rest.size();
        if (j > i) out.elems.emplace_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool isWinRoot(std::string_view path) { return splitWinRoot(path).elems.empty(); }

bool windowsOSPath(std::string_view source, std::string& out) {
    size_t i = 0;
    while (i < source.size() && source[i] == '/') ++i;
    std::string_view s = source.substr(i);
    if (s.size() <= 2 || s[1] != '/' || !paths::isASCIILetter(s[0])) return false;
    out.assign(1, s[0]);
    out += ":\\";
    for (char c : s.substr(2)) out += c == '/' ? '\\' : c;
    return true;
}

bool fsOSPath(std::string_view source, std::string& out) { return windowsOSPath(source, out); }

std::string osToFSPath(std::string_view path) {
    if (path.size() <= 2 || path[2] != '\\') return "";
    std::string_view rest = path.substr(3);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    std::string out(1, path[0]);
    out += '/';
    for (char c : rest) out += c == '\\' ? '/' : c;
    return out;
}

std::string winSlashes(std::string_view path) {
    std::string out(path);
    if (path.size() > 2 && paths::isASCIILetter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) {
        for (char& c : out)
            if (c == '/') c = '\\';
    }
    return out;
}

std::string stripLongPrefix(std::string_view path) {
    if (path.size() > 6 && path.substr(0, 4) == "\\\\?\\" && path[5] == ':' && paths::isASCIILetter(path[4]))
        return std::string(path.substr(4));
    return std::string(path);
}

std::string plainOSPath(std::string_view path) {
    if (hasPrefixFold(path, "\\\\?\\GLOBALROOT\\Device\\")) return std::string(path.substr(14));
    return stripLongPrefix(path);
}

std::string winQueryPath(std::string_view path) {
    if (hasPrefixFold(path, kDevicePrefix)) return "\\\\?\\GLOBALROOT" + std::string(path);
    if (isDrivePath(path)) return "\\\\?\\" + std::string(path);
    return std::string(path);
}

bool isWinPath(std::string_view path) {
    return isDrivePath(path) || (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') ||
           hasPrefixFold(path, kDevicePrefix);
}

std::string streamBase(std::string_view path) {
    size_t slash = path.rfind('\\');
    if (slash == std::string_view::npos) return std::string(path);
    size_t colon = path.find(':', slash + 1);
    if (colon == std::string_view::npos || colon == slash + 1) return std::string(path);
    return std::string(path.substr(0, colon));
}

std::string winDir(std::string_view path) {
    WinSplit s = splitWinRoot(path);
    if (s.elems.empty()) return s.root;
    return joinElems(s.root, s.elems, s.elems.size() - 1);
}

std::string joinWin(std::string_view base, std::string_view relative) {
    WinSplit s = splitWinRoot(base);
    size_t i = 0;
    while (i <= relative.size()) {
        size_t j = relative.find('\\', i);
        if (j == std::string_view::npos) j = relative.size();
        std::string_view piece = relative.substr(i, j - i);
        i = j + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!s.elems.empty()) s.elems.pop_back();
            continue;
        }
        s.elems.emplace_back(piece);
    }
    return joinElems(s.root, s.elems, s.elems.size());
}

std::string baseOfWin(std::string_view path) {
    size_t slash = path.rfind('\\');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

bool oddWinName(std::string_view element) {
    if (element.empty()) return false;
    if (element.back() == '.' || element.back() == ' ') return true;
    std::string lower = foldCase(element);
    std::string_view stem = lower;
    size_t dot = stem.find('.');
    if (dot != std::string_view::npos) stem = stem.substr(0, dot);
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view reserved : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == reserved) return true;
    if (stem.size() == 4 && (stem.substr(0, 3) == "com" || stem.substr(0, 3) == "lpt") && stem[3] >= '0' &&
        stem[3] <= '9')
        return true;
    return false;
}

bool oddWinNames(std::string_view path) {
    for (const std::string& e : splitWinRoot(path).elems)
        if (oddWinName(e)) return true;
    return false;
}

}  // namespace wl::pathsafety
