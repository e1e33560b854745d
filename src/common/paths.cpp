// Tested by tests/collect/log_test.cpp, tests/collect/run_test.cpp and tests/collect/version_test.cpp.
#include "common/paths.h"

namespace wl::paths {

// The name "." is accepted only when it stands alone; as an element, in "C/./x", it is refused
// below.
bool validPath(std::string_view name) {
    if (name == ".") return true;
    if (name.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string_view elem =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Stray slashes show up here as empty elements: "C/" yields "C" and then "", and "/C"
        // starts with "".
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Works on a stack of views into p, so "a/b/../c" pushes a and b, pops b, pushes c and gives
// "a/c".
std::string clean(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A ".." with nothing to cancel is kept in an unrooted path, so "../../a" is
            // unchanged, but dropped at a root: "/../a" becomes "/a".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!rooted) {
                out.push_back(e);
            }
            continue;
        }
        out.push_back(e);
    }
    std::string r = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) r += '/';
        r += out[k];
    }
    if (r.empty()) return ".";
    return r;
}

std::string join(std::initializer_list<std::string_view> elems) {
    std::string r;
    for (auto e : elems) {
        if (e.empty()) continue;
        if (!r.empty()) r += '/';
        r += e;
    }
    // Returns "" when all elements are empty, since clean would turn that into ".".
    if (r.empty()) return "";
    return clean(r);
}

std::string join(std::string_view a, std::string_view b) { return join({a, b}); }

std::string base(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return ".";
    size_t s = p.rfind('/');
    if (s != std::string_view::npos) p = p.substr(s + 1);
    // Empty here means p was only slashes: the trimming loop leaves one, and nothing follows it.
    return p.empty() ? "/" : std::string(p);
}

std::string dir(std::string_view p) {
    size_t s = p.rfind('/');
    if (s == std::string_view::npos) return ".";
    // Keeping the slash makes "/a" give "/" rather than "."; for "C/Windows", clean drops it and
    // leaves "C".
    return clean(p.substr(0, s + 1));
}

// Empty pieces are kept, so n separators give n + 1 pieces and an empty p gives one empty string.
std::vector<std::string> split(std::string_view p, char sep) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        size_t j = p.find(sep, i);
        out.emplace_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

std::string lowerASCII(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string upperASCII(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

std::string joinOS(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
#ifdef _WIN32
    const char* seps = "\\/";
    char sep = '\\';
#else
    const char* seps = "/";
    char sep = '/';
#endif
    // Trailing separators are trimmed down to one character at least, so "out//" with "x" gives
    // "out/x" on POSIX, while the root "/" survives and gives "/x" without a second slash.
    std::string r(dir);
    while (r.size() > 1 && std::string_view(seps).find(r.back()) != std::string_view::npos) r.pop_back();
    if (std::string_view(seps).find(r.back()) == std::string_view::npos) r += sep;
    r += name;
    return r;
}

}  // namespace wl::paths
