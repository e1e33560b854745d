// Tested by tests/collect/driver_test.cpp, tests/collector/oddhosts_sim_test.cpp and tests/commands/simroot.cpp.
#include "platform/sim/simhost.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/casefold.h"
#include "common/format.h"

namespace wl::sim {

namespace {

// No lock guards this object, so a replacement through setCurrent must not overlap with readers on
// other threads.
Host g_host;

// stat follows symbolic links, so a link to a directory counts as one; a failed stat counts as no
// directory.
bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stops at the first bad field, leaving out partly filled; loadRoot stores the drive only on
// success.
Error parseDrive(const std::string& letter, const Json& d, Drive& out) {
    out.letter = letter;
    if (!d.is_object()) return errorf("host.json: drive %s: not an object", letter);
    // A missing key leaves the field untouched, which is how the defaults "fixed" and "NTFS" of
    // Drive survive.
    auto str = [&](const char* key, std::string& field) -> Error {
        if (!d.contains(key)) return {};
        if (!d[key].is_string()) return errorf("host.json: drive %s: %s is not a string", letter, key);
        field = d[key].get<std::string>();
        return {};
    };
    if (Error e = str("type", out.type)) return e;
    if (Error e = str("filesystem", out.fileSystem)) return e;
    if (Error e = str("volume_name", out.volumeName)) return e;
    if (Error e = str("device", out.device)) return e;
    if (Error e = str("image", out.image)) return e;
    out.extra = d;
    return {};
}

}  // namespace

// Joins the text only: the letter case must already fit the tree, unlike in osPathOfWindowsPath.
// "." and the empty path both mean the root itself.
std::string Host::osPath(const std::string& sourcePath) const {
    if (sourcePath == "." || sourcePath.empty()) return root;
    return root + "/" + sourcePath;
}

namespace {

// emplace keeps the entry already there, so of "A.txt" and "a.txt" the one iterated first stays in
// the index.
void indexFileKeys(Host& h) {
    h.foldedFileKeys.clear();
    auto it = h.description.find("files");
    if (it != h.description.end() && it->is_object())
        for (auto k = it->begin(); k != it->end(); ++k) h.foldedFileKeys.emplace(foldCase(k.key()), k.key());
    h.fileKeysIndexed = true;
}

}  // namespace

// The result points into description, so it holds only as long as this host is neither changed nor
// replaced. Null means that nothing is declared for the path.
const Json* Host::fileFacts(const std::string& sourcePath) const {
    auto it = description.find("files");
    if (it == description.end() || !it->is_object()) return nullptr;
    auto f = it->find(sourcePath);
    if (f != it->end()) return &*f;
    // Names are looked up without regard to case, as NTFS does; a key that
    // matches exactly wins over one that differs only in case.
    if (fileKeysIndexed) {
        // The index holds key texts, not pointers into description, so it stays usable when the
        // host is copied or moved, as setCurrent does.
        auto k = foldedFileKeys.find(foldCase(sourcePath));
        if (k == foldedFileKeys.end()) return nullptr;
        auto g = it->find(k->second);
        return g != it->end() ? &*g : nullptr;
    }
    for (auto k = it->begin(); k != it->end(); ++k) {
        if (equalFold(k.key(), sourcePath)) return &*k;
    }
    return nullptr;
}

Error loadRoot(const std::string& rootIn, Host& out) {
    // Clears whatever an earlier load left. After an error out may be half filled and should not
    // be used.
    out = Host();
    std::string root = rootIn;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Given a null buffer, realpath allocates the result, hence the free below once it is copied.
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return errorf("WRACKLINE_SIM_ROOT %s: no such directory", rootIn);
    out.root = real;
    free(real);
    if (!isDir(out.root)) return errorf("WRACKLINE_SIM_ROOT %s: not a directory", rootIn);

    std::string descPath = out.root + "/host.json";
    std::ifstream in(descPath, std::ios::binary);
    out.description = Json::object();
    // Without a readable file the description stays an empty object, so the lookups below find
    // nothing and the defaults hold.
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        try {
            out.description = Json::parse(ss.str());
        } catch (const std::exception& e) {
            return errorf("%s: %s", descPath, e.what());
        }
        if (!out.description.is_object()) return errorf("%s: not a JSON object", descPath);
        out.described = true;
    }
    // Through a const reference operator[] cannot add a missing key, so each access must come
    // after a contains check.
    const Json& d = out.description;
    if (d.contains("hostname")) {
        if (!d["hostname"].is_string()) return errorf("%s: hostname is not a string", descPath);
        out.hostName = d["hostname"].get<std::string>();
    }
    if (d.contains("admin")) {
        if (!d["admin"].is_boolean()) return errorf("%s: admin is not a boolean", descPath);
        out.admin = d["admin"].get<bool>();
    }
    // A "drives" section replaces the directory scan entirely: a directory D that it does not list
    // is no drive, and an empty section gives none.
    if (d.contains("drives")) {
        if (!d["drives"].is_object()) return errorf("%s: drives is not an object", descPath);
        for (auto it = d["drives"].begin(); it != d["drives"].end(); ++it) {
            std::string letter = it.key();
            if (letter.size() != 1 || !isalpha(static_cast<unsigned char>(letter[0])))
                return errorf("%s: drive %q is not a single letter", descPath, letter);
            letter[0] = static_cast<char>(toupper(static_cast<unsigned char>(letter[0])));
            Drive drv;
            if (Error e = parseDrive(letter, it.value(), drv)) return e;
            // A relative image such as "img/c.bin" becomes <root>/img/c.bin; an empty one must
            // stay empty, since that means no image.
            if (!drv.image.empty() && drv.image[0] != '/') drv.image = out.root + "/" + drv.image;
            out.drives[letter] = drv;
        }
    } else {
        // A plain host: every single-letter directory is a local fixed NTFS drive.
        if (DIR* dir = ::opendir(out.root.c_str())) {
            while (struct dirent* e = ::readdir(dir)) {
                std::string n = e->d_name;
                // Only upper-case names count here, whereas letters from host.json are raised to
                // upper case.
                if (n.size() == 1 && n[0] >= 'A' && n[0] <= 'Z' && isDir(out.root + "/" + n)) {
                    Drive drv;
                    drv.letter = n;
                    out.drives[n] = drv;
                }
            }
            ::closedir(dir);
        }
    }
    // Runs last, when description is final; a later change to its "files" keys would need a new
    // index.
    indexFileKeys(out);
    return {};
}

// Fills out only; current() does not change until the caller passes the host to setCurrent.
Error load(Host& out) {
    const char* root = getenv("WRACKLINE_SIM_ROOT");
    if (!root || !*root)
        return newError(
            "WRACKLINE_SIM_ROOT is not set: it must name the directory that stands for the Windows machine");
    return loadRoot(root, out);
}

const Host& current() { return g_host; }
void setCurrent(Host h) { g_host = std::move(h); }

}  // namespace wl::sim
