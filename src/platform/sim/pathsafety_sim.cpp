// Tested by tests/pathsafety/sim_test.cpp and tests/pathsafety/names_sim_test.cpp.
#include "platform/sim/pathsafety_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/casefold.h"
#include "platform/reparse_data.h"
#include "common/endian.h"
#include "common/format.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/sim/simhost.h"

namespace wl::sim::nt {

using namespace wl::platform;

namespace {

// resolveDepth returns this once kMaxReparse links have been followed for one name, so links that
// lead to each other end with a status instead of endless recursion.
constexpr NtStatus kStatusLinkLoop = 0xC0000280;  // STATUS_REPARSE_POINT_NOT_RESOLVED
constexpr int kMaxReparse = 63;

// Counters shared by all threads and raised through countStat, countOpen and countListing. They
// are atomic because simulated calls may run at the same time.
std::atomic<uint64_t> g_stats{0}, g_opens{0}, g_listings{0};

// Reads a number that the JSON gives as an integer or as text. Base 0 lets text carry its own
// prefix: "16" gives 16 and "0x10" also gives 16. On failure out keeps its earlier value, which
// factsOf and windowsBuild rely on for their defaults.
bool numberOf(const Json& v, uint32_t& out) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
        out = static_cast<uint32_t>(v.get<int64_t>());
        return true;
    }
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        try {
            size_t used = 0;
            unsigned long n = std::stoul(s, &used, 0);
            // stoul stops at the first character it can't use, so "12ab" would pass as 12 without
            // this check.
            if (used != s.size()) return false;
            out = static_cast<uint32_t>(n);
            return true;
        } catch (...) {
            return false;
        }
    }
    return false;
}

uint64_t filetime(const struct timespec& ts) {
    // Seconds and nanoseconds are joined into one count first: 1 s and 5 ns become 1000000005.
    return fs::unixNanosToFiletime(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// A source path (C/Users/x) as a drive path (C:\\Users\\x); "" for no such path.
std::string drivePathOf(const std::string& source) {
    if (source.size() < 1 || !paths::isASCIILetter(source[0]) || (source.size() > 1 && source[1] != '/')) return "";
    std::string out = source.substr(0, 1) + ":\\";
    for (char c : source.size() > 2 ? source.substr(2) : std::string()) out += c == '/' ? '\\' : c;
    return out;
}

// Makes device and volume names comparable: deviceRoot ends its root with a backslash and
// dosDevice may return a name without one, so both sides pass through here before they are
// compared.
std::string lowerDevice(std::string s) {
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return paths::lowerASCII(s);
}

// The root of a drive that exists (its directory is there): one look at the
// tree for both questions.
bool existingDriveRoot(const std::string& letter, Object& out) {
    // A folder in the tree isn't enough: the letter must also be among the host's drives, in the
    // form the map uses as its key.
    if (!sim::current().drives.count(letter)) return false;
    const std::string linux = sim::current().osPath(letter);
    struct stat st;
    countStat();
    if (::lstat(linux.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        // A drive folder that is a POSIX link: the drive is there when the
        // link leads to a directory, as stat() tells.
        struct stat target;
        countStat();
        if (::stat(linux.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
        // Passing the target's stat makes the root a plain directory with posixLink false. With
        // the link's own lstat the root would be a reparse point, and the walks would refuse to go
        // below it.
        out = objectAt(linux, letter, &target);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    out = objectAt(linux, letter, &st);
    return true;
}

// The drive letter that a Windows path's root names: a drive, a volume or a
// device; whether that drive is there is not looked at.
bool letterOfRoot(const std::string& root, std::string& letter) {
    // Only the form "C:\" has three characters with a colon in the middle. The letter is raised to
    // upper case, so "c:\" gives "C".
    if (root.size() == 3 && root[1] == ':') {
        letter = std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(root[0]))));
        return true;
    }
    std::string want = lowerDevice(root);
    for (const auto& [l, d] : sim::current().drives) {
        if (hasPrefixFold(root, "\\\\?\\Volume{")) {
            if (!d.volumeName.empty() && lowerDevice(d.volumeName) == want) {
                letter = l;
                return true;
            }
        } else if (lowerDevice(dosDevice(l + ":")) == want) {
            letter = l;
            return true;
        }
    }
    return false;
}

// The root of a device path (\Device\HarddiskVolume3\...) and the rest
// after it; false when the name is not one.
bool deviceRoot(const std::string& name, std::string& root, std::string& rest) {
    if (!hasPrefixFold(name, "\\Device\\")) return false;
    size_t end = name.find('\\', 8);
    root = name.substr(0, end == std::string::npos ? name.size() : end) + "\\";
    rest = end == std::string::npos ? "" : name.substr(end);
    return true;
}

// Where the reparse point o leads, as a drive root and the elements after
// it, the way the system's reparse handling reads the data: a relative
// symbolic link from the link's folder ("." skipped, ".." never above the
// volume's root), an absolute one or a junction from the object-manager
// name it stores (\??\C:\..., \??\Volume{GUID}\..., \??\GLOBALROOT\Device\...,
// \Device\...). This is the simulated system's own reading, apart from the
// collector's link-target code, so that the tests of that code are checked
// against it. A name that ends at a device or a volume (no backslash after
// it) is the raw device, never its root folder, and leads nowhere here.
bool followLink(const Object& o, Object& start, std::string& rest) {
    ReparseLink link;
    if (parseReparseData(reparseData(o), link)) return false;
    const std::string& t = link.target;
    if (link.tag == kTagSymlink && link.relative) {
        // Works on the source path, whose first element is the drive letter. For a link
        // C/Users/a/l with target ..\b, the elements go from Users, a to Users and then to Users,
        // b, so rest becomes \Users\b.
        std::vector<std::string> elems = paths::split(o.source, '/');
        std::string letter = elems.empty() ? "" : elems[0];
        elems.erase(elems.begin());
        if (!elems.empty()) elems.pop_back();  // the link itself
        // A target with a leading backslash starts at the root of the link's own drive, so the
        // link's folder is dropped.
        if (!t.empty() && t[0] == '\\') elems.clear();
        for (const std::string& e : paths::split(t, '\\')) {
            if (e.empty() || e == ".") continue;
            if (e == "..") {
                // At the root there is nothing left to remove, so an extra ".." has no effect.
                if (!elems.empty()) elems.pop_back();
                continue;
            }
            elems.push_back(e);
        }
        if (!existingDriveRoot(letter, start)) return false;
        rest.clear();
        for (const std::string& e : elems) rest += "\\" + e;
        return true;
    }
    std::string root, after;
    if (hasPrefixFold(t, "\\??\\")) {
        std::string n = t.substr(4);
        if (n.size() >= 2 && paths::isASCIILetter(n[0]) && n[1] == ':') {
            if (n.size() == 2 || n[2] != '\\') return false;  // \??\C: alone is the volume itself
            root = n.substr(0, 2) + "\\";
            after = n.substr(2);
        } else if (hasPrefixFold(n, "Volume{")) {
            size_t brace = n.find('}');
            if (brace == std::string::npos || brace + 1 >= n.size() || n[brace + 1] != '\\') return false;
            root = "\\\\?\\" + n.substr(0, brace + 1) + "\\";
            after = n.substr(brace + 1);
        } else if (hasPrefixFold(n, "GLOBALROOT\\")) {
            // Cutting 10 characters removes GLOBALROOT but leaves its backslash, since deviceRoot
            // expects a name that begins with \Device\.
            if (!deviceRoot(n.substr(10), root, after) || after.empty()) return false;
        } else {
            return false;
        }
    } else if (!deviceRoot(t, root, after) || after.empty()) {
        return false;
    }
    std::string letter;
    if (!letterOfRoot(root, letter) || !existingDriveRoot(letter, start)) return false;
    rest = after;
    return true;
}

// Whether NTFS accepts e as one element of a name: not "." or "..", and
// none of the characters Windows forbids in a name (control characters,
// / * ? < > | ").
bool validName(const std::string& e) {
    // The walks treat dots as names and refuse them; only followLink, which reads link targets,
    // gives them a meaning. A colon is not refused here.
    if (e == "." || e == "..") return false;
    for (char c : e) {
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("/*?<>|\"", c)) return false;
    }
    return true;
}

// Walks one element at a time from startIn. A link on the way ends this walk and starts another at
// the root of the drive it leads to, with the remaining elements appended, so the new path is
// checked in full. out is written only when the walk succeeds.
NtStatus resolveDepth(const Object& startIn, const std::string& restIn, uint32_t options, uint32_t flags, Object& out,
                      int depth) {
    std::vector<std::string> elems;
    for (const std::string& e : paths::split(restIn, '\\'))
        if (!e.empty()) elems.push_back(e);
    Object cur = startIn;
    for (size_t i = 0; i < elems.size(); ++i) {
        const std::string& e = elems[i];
        bool last = i + 1 == elems.size();
        if (!validName(e)) return kStatusObjectNameInvalid;
        // A POSIX link to a directory also has the 0x10 bit, but it must not be entered by its
        // Linux path: that would let Linux follow it instead of followLink.
        if (!(cur.attrs & 0x10) || cur.posixLink) return kStatusObjectPathNotFound;
        std::string found;
        struct stat st;
        // A missing last element is a missing name; a missing element before it is a missing path.
        // Callers can tell the two apart by the status.
        if (!findName(cur.linux, e, found, &st)) return last ? kStatusObjectNameNotFound : kStatusObjectPathNotFound;
        Object child = childObject(cur, found, &st);
        // A reparse point is followed only if its tag stands for another name. Objects with other
        // tags are walked through as they are, and a link in last place is itself the result when
        // the caller asks for kFileOpenReparsePoint.
        if ((child.attrs & kAttrReparsePoint) && !(last && (options & kFileOpenReparsePoint)) &&
            isNameSurrogateTag(child.tag)) {
            if (flags & kObjDontReparse) return kStatusReparsePointEncountered;
            // depth counts the links already followed, so 63 are followed and the next one fails.
            if (depth >= kMaxReparse) return kStatusLinkLoop;
            Object next;
            std::string nextRest;
            if (!followLink(child, next, nextRest)) return kStatusObjectPathNotFound;
            // For C:\a\j\x where j leads to C:\b, next is the root of C and nextRest grows from \b
            // to \b\x.
            for (size_t k = i + 1; k < elems.size(); ++k) nextRest += "\\" + elems[k];
            return resolveDepth(next, nextRest, options, flags, out, depth + 1);
        }
        cur = child;
    }
    out = cur;
    return 0;
}

// Changes slashes only; "." and ".." stay in the text and are handled when followLink reads the
// link.
std::string simplify(const std::string& s) {
    std::string out = s;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

void putU16(std::string& b, size_t at, uint16_t v) { endian::store16(b.data() + at, v); }
void putU32(std::string& b, size_t at, uint32_t v) { endian::store32(b.data() + at, v); }

// Gives two bytes per UTF-16 unit, so a character that needs a surrogate pair takes four. No
// terminator is added.
std::string utf16le(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    std::string out(w.size() * 2, '\0');
    for (size_t i = 0; i < w.size(); ++i) putU16(out, 2 * i, w[i]);
    return out;
}

// A reparse data buffer of a mount point or a symbolic link.
std::string linkBuffer(uint32_t tag, const std::string& substitute, const std::string& print, bool relative) {
    std::string sub = utf16le(substitute), pr = utf16le(print);
    // The names start after the header, and a symbolic link has four more bytes there for its
    // flags. Offsets inside the buffer count from the start of the names, not from the start of
    // the buffer.
    size_t head = tag == kTagSymlink ? 20 : 16;
    std::string b(head, '\0');
    putU32(b, 0, tag);
    putU16(b, 4, static_cast<uint16_t>(head - 8 + sub.size() + pr.size()));
    putU16(b, 8, 0);
    putU16(b, 10, static_cast<uint16_t>(sub.size()));
    // The print name follows directly after the substitute name, so its offset equals the length
    // of the latter.
    putU16(b, 12, static_cast<uint16_t>(sub.size()));
    putU16(b, 14, static_cast<uint16_t>(pr.size()));
    if (tag == kTagSymlink) putU32(b, 16, relative ? 1 : 0);
    return b + sub + pr;
}

// The symbolic-link data of a POSIX link whose target text is t.
std::string posixLinkBuffer(const std::string& t) {
    const std::string& root = sim::current().root;
    if (!t.empty() && t[0] == '/') {
        // An absolute Linux target inside the simulated root is the drive
        // path of that place; one outside it has no Windows form.
        std::string clean = paths::clean(t);
        // The added slash keeps a sibling folder whose name merely begins like the root from
        // counting as inside it.
        if (clean.rfind(root + "/", 0) == 0) {
            std::string src = clean.substr(root.size() + 1);
            std::string win = drivePathOf(src);
            if (win.empty()) win = simplify(clean);
            return linkBuffer(kTagSymlink, "\\??\\" + win, win, false);
        }
        return linkBuffer(kTagSymlink, simplify(t), simplify(t), false);
    }
    std::string w = simplify(t);
    if (w.size() >= 2 && paths::isASCIILetter(w[0]) && w[1] == ':')
        return linkBuffer(kTagSymlink, "\\??\\" + w, w, false);
    // Must come before the test for two backslashes, or \\?\C:\x would be taken for a network
    // path.
    if (w.rfind("\\??\\", 0) == 0 || w.rfind("\\\\?\\", 0) == 0) return linkBuffer(kTagSymlink, w, w.substr(4), false);
    if (w.rfind("\\\\", 0) == 0) return linkBuffer(kTagSymlink, "\\??\\UNC\\" + w.substr(2), w, false);
    return linkBuffer(kTagSymlink, w, w, true);
}

// Whitespace between digits is ignored. When ok comes back false the result may hold only part of
// the bytes and must not be used.
std::string hexBytes(const std::string& hex, bool& ok) {
    std::string out;
    std::string h;
    for (char c : hex)
        if (!isspace(static_cast<unsigned char>(c))) h += c;
    ok = h.size() % 2 == 0;
    for (size_t i = 0; ok && i < h.size(); i += 2) {
        try {
            size_t used = 0;
            int v = std::stoi(h.substr(i, 2), &used, 16);
            // stoi accepts "1g" as 1 after one character; the count of characters used exposes
            // that.
            if (used != 2) ok = false;
            out += static_cast<char>(v);
        } catch (...) {
            ok = false;
        }
    }
    return out;
}

}  // namespace

// Facts that are absent or of the wrong JSON type leave the defaults in place. The description is
// consulted on each call, nothing is kept here between calls.
Facts factsOf(const std::string& source) {
    Facts f;
    const Json* j = sim::current().fileFacts(source);
    if (!j || !j->is_object()) return f;
    if (j->contains("attributes")) numberOf((*j)["attributes"], f.attributes);
    if (j->contains("reparse_tag")) f.hasTag = numberOf((*j)["reparse_tag"], f.tag);
    if (j->contains("junction") && (*j)["junction"].is_string()) f.junction = (*j)["junction"].get<std::string>();
    if (j->contains("mount_point") && (*j)["mount_point"].is_string())
        f.mountPoint = (*j)["mount_point"].get<std::string>();
    if (j->contains("reparse_data") && (*j)["reparse_data"].is_string()) {
        bool ok = false;
        f.data = hexBytes((*j)["reparse_data"].get<std::string>(), ok);
        // Data counts as given only when all of it could be read; objectAt and reparseData test
        // this flag before using it.
        f.hasData = ok;
    }
    if (j->contains("locked") && (*j)["locked"].is_boolean()) f.locked = (*j)["locked"].get<bool>();
    if (j->contains("access_denied") && (*j)["access_denied"].is_boolean())
        f.denied = (*j)["access_denied"].get<bool>();
    return f;
}

// Combines what Linux reports with the facts for the source path. If lstat fails, the object holds
// just its two paths and has no attributes, so a walk can't go below it.
Object objectAt(const std::string& linux, const std::string& source, const struct stat* known) {
    Object o;
    o.linux = linux;
    o.source = source;
    struct stat st;
    if (known) {
        st = *known;
    } else {
        countStat();
        if (::lstat(linux.c_str(), &st) != 0) return o;
    }
    // The stat fields used here include no creation time, so created repeats the modification
    // time.
    o.created = o.modified = filetime(st.st_mtim);
    o.accessed = filetime(st.st_atim);
    o.changed = filetime(st.st_ctim);
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        countStat();
        // stat follows the link to learn whether it leads to a directory. A link whose target is
        // missing fails here and is described as a file.
        bool dir = ::stat(linux.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        o.posixLink = true;
        o.attrs = kAttrReparsePoint | (dir ? 0x10 : 0x20);
        o.tag = kTagSymlink;
    } else if (S_ISDIR(st.st_mode)) {
        o.attrs = 0x10;
    } else {
        o.attrs = 0x20;
        o.size = static_cast<uint64_t>(st.st_size);
    }
    Facts f = factsOf(source);
    // The order decides which tag wins: a junction or mount point replaces the tag from the tree,
    // raw data replaces that, and an explicit reparse_tag replaces them all.
    if (!f.junction.empty() || !f.mountPoint.empty()) {
        o.attrs |= kAttrReparsePoint;
        o.tag = kTagMountPoint;
    }
    // The tag is the first four bytes of the data, so shorter data can't supply one.
    if (f.hasData && f.data.size() >= 4) {
        o.attrs |= kAttrReparsePoint;
        o.tag = endian::load32(f.data, 0);
    }
    if (f.hasTag) {
        o.attrs |= kAttrReparsePoint;
        o.tag = f.tag;
    }
    // Facts can add attribute bits but not remove those the tree gave.
    o.attrs |= f.attributes;
    return o;
}

Object childObject(const Object& dir, const std::string& name, const struct stat* known) {
    return objectAt(dir.linux + "/" + name, dir.source + "/" + name, known);
}

namespace {

// The names in an opened directory (which it closes), in byte order; none
// when d is null.
std::vector<std::string> namesOf(DIR* d) {
    std::vector<std::string> out;
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes listings repeatable and decides which name a
    // search that ignores case finds first.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<std::string> listNames(const std::string& linux) {
    countListing();
    return namesOf(::opendir(linux.c_str()));
}

// Finds a name in a directory: exactly, else ignoring case.
bool findName(const std::string& dirLinux, const std::string& name, std::string& found, struct stat* st) {
    struct stat own;
    if (!st) st = &own;
    countStat();
    // An exact hit costs one lstat and no listing, and it wins over names that differ only in
    // case.
    if (::lstat((dirLinux + "/" + name).c_str(), st) == 0) {
        found = name;
        return true;
    }
    for (const std::string& n : listNames(dirLinux)) {
        // The comma counts the lstat just before it runs, and only for matching names. An entry
        // that vanished since the listing is passed over. With both FOO and Foo present, a search
        // for foo finds FOO, which sorts first.
        if (equalFold(n, name) && (countStat(), ::lstat((dirLinux + "/" + n).c_str(), st) == 0)) {
            found = n;
            return true;
        }
    }
    return false;
}

bool driveRoot(const std::string& letter, Object& out) { return existingDriveRoot(letter, out); }

int openDown(const Object& o, int flags, bool parentOnly, std::string* last) {
    std::vector<std::string> elems;
    // Skips the drive letter and its slash: C/Users/x gives Users and x, and a root gives no
    // elements.
    if (o.source.size() > 2) elems = paths::split(o.source.substr(2), '/');
    if (last) last->clear();
    if (parentOnly && !elems.empty()) {
        if (last) *last = elems.back();
        elems.pop_back();
        // The caller's flags are meant for the object itself, so they are replaced when its parent
        // is opened. For a drive root there is no parent and the flags stay.
        flags = O_PATH | O_DIRECTORY;
    }
    // The drive's folder is the volume itself: a folder that is a link
    // stands for the volume, as existingDriveRoot takes it.
    std::string drive = sim::current().osPath(o.source.substr(0, 1));
    countOpen();
    // O_NOFOLLOW is left out for the drive's folder only; each element below it is opened with
    // that flag.
    int fd = ::open(drive.c_str(), (elems.empty() ? flags : O_PATH | O_DIRECTORY) | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < elems.size(); ++i) {
        int f = i + 1 == elems.size() ? flags : O_PATH | O_DIRECTORY;
        countOpen();
        int next = ::openat(fd, elems[i].c_str(), f | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, and the caller needs the value that openat left. A failed openat
        // makes fd -1, which ends the loop.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

NtStatus startOfNative(const std::string& name, Object& start, std::string& rest) {
    std::string n = name;
    if (n.rfind("\\??\\", 0) == 0) {
        std::string after = n.substr(4);
        if (after.size() >= 2 && paths::isASCIILetter(after[0]) && after[1] == ':') {
            std::string letter(1, static_cast<char>(toupper(static_cast<unsigned char>(after[0]))));
            if (!existingDriveRoot(letter, start)) return kStatusObjectPathNotFound;
            rest = after.substr(2);
            return 0;
        }
        return kStatusObjectPathNotFound;
    }
    std::string root, letter;
    if (!deviceRoot(n, root, rest)) return kStatusObjectPathNotFound;
    if (!letterOfRoot(root, letter) || !existingDriveRoot(letter, start)) return kStatusObjectPathNotFound;
    return 0;
}

NtStatus resolve(const Object& start, const std::string& rest, uint32_t options, uint32_t objectFlags, Object& out) {
    return resolveDepth(start, rest, options, objectFlags, out, 0);
}

std::vector<std::string> listNamesAt(int dirfd) {
    countListing();
    // dirfd may be an O_PATH descriptor, which can't be read. Opening "." through it gives a
    // readable one for the same directory, with its own read position.
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return {};
    DIR* d = ::fdopendir(dup);
    // closedir closes the descriptor once fdopendir has taken it over; if fdopendir fails it is
    // still ours to close.
    if (!d) ::close(dup);
    return namesOf(d);
}

bool findNameAt(int dirfd, const std::string& name, std::string& found, struct stat* st) {
    struct stat own;
    if (!st) st = &own;
    countStat();
    if (::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        found = name;
        return true;
    }
    for (const std::string& n : listNamesAt(dirfd)) {
        if (equalFold(n, name) && (countStat(), ::fstatat(dirfd, n.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)) {
            found = n;
            return true;
        }
    }
    return false;
}

// Follows the same rules as resolveDepth but looks names up through descriptors. Only after a link
// does it go on by path, from a drive root, and then dirOut stays -1 even if a directory is
// reached.
NtStatus resolveAt(int dirfd, const Object& start, const std::string& rest, uint32_t options, uint32_t flags,
                   Object& out, int& dirOut) {
    dirOut = -1;
    std::vector<std::string> elems;
    for (const std::string& e : paths::split(rest, '\\'))
        if (!e.empty()) elems.push_back(e);
    Object cur = start;
    int fd = dirfd;  // owned from the second element on
    // Closes only descriptors opened in this walk; dirfd belongs to the caller and stays open on
    // each way out.
    auto release = [&] {
        if (fd != dirfd) ::close(fd);
        fd = -1;
    };
    for (size_t i = 0; i < elems.size(); ++i) {
        const std::string& e = elems[i];
        bool last = i + 1 == elems.size();
        NtStatus bad = 0;
        std::string found;
        struct stat st;
        // The checks are ordered so that an invalid name is reported before the state of the
        // directory, and findNameAt runs only with a usable descriptor.
        if (!validName(e))
            bad = kStatusObjectNameInvalid;
        else if (!(cur.attrs & 0x10) || cur.posixLink || fd < 0)
            bad = kStatusObjectPathNotFound;
        else if (!findNameAt(fd, e, found, &st))
            bad = last ? kStatusObjectNameNotFound : kStatusObjectPathNotFound;
        if (bad) {
            release();
            return bad;
        }
        Object child = childObject(cur, found, &st);
        if ((child.attrs & kAttrReparsePoint) && !(last && (options & kFileOpenReparsePoint)) &&
            isNameSurrogateTag(child.tag)) {
            release();
            if (flags & kObjDontReparse) return kStatusReparsePointEncountered;
            Object next;
            std::string nextRest;
            if (!followLink(child, next, nextRest)) return kStatusObjectPathNotFound;
            for (size_t k = i + 1; k < elems.size(); ++k) nextRest += "\\" + elems[k];
            // The link just found counts as the first, so the limit is the same as for a walk that
            // began in resolve.
            return resolveDepth(next, nextRest, options, flags, out, 1);
        }
        int next = -1;
        // Files and reparse points leave next at -1. So does a directory that was replaced by a
        // link after the lookup, because of O_NOFOLLOW; an element after it then gives path not
        // found.
        if ((child.attrs & 0x10) && !child.posixLink) {
            countOpen();
            next = ::openat(fd, found.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // The old descriptor may be closed only now, since openat above still needed it.
        release();
        fd = next;
        cur = child;
    }
    out = cur;
    // With an empty rest fd is still the caller's dirfd; handing it out would make the caller
    // close it twice.
    if (!elems.empty()) dirOut = fd;
    return 0;
}

// The first source that applies wins: raw data, junction, mount point, then the text of the POSIX
// link. factsOf is asked again because Object keeps only the tag.
std::string reparseData(const Object& o) {
    if (!(o.attrs & kAttrReparsePoint)) return "";
    Facts f = factsOf(o.source);
    if (f.hasData) return f.data;
    if (!f.junction.empty()) {
        std::string t = f.junction;
        if (t.rfind("\\??\\", 0) == 0) return linkBuffer(kTagMountPoint, t, t.substr(4), false);
        return linkBuffer(kTagMountPoint, "\\??\\" + t, t, false);
    }
    if (!f.mountPoint.empty()) {
        std::string t = f.mountPoint;
        if (t.rfind("\\\\?\\", 0) == 0 || t.rfind("\\??\\", 0) == 0) t = t.substr(4);
        return linkBuffer(kTagMountPoint, "\\??\\" + t, "", false);
    }
    // An explicit tag takes precedence over the link's text, in line with objectAt, where it also
    // replaces the symbolic-link tag.
    if (o.posixLink && !f.hasTag) {
        char buf[4096];
        ssize_t n = ::readlink(o.linux.c_str(), buf, sizeof buf);
        if (n < 0) return "";
        return posixLinkBuffer(std::string(buf, static_cast<size_t>(n)));
    }
    // Another kind of reparse point: its tag and no data.
    std::string b(8, '\0');
    // The other four bytes stay zero, so the data length reads as 0.
    putU32(b, 0, o.tag);
    return b;
}

std::string winPathOf(const Object& o) { return drivePathOf(o.source); }

uint32_t windowsBuild() {
    const Json& d = sim::current().description;
    // This default stays when the description has no build or one that numberOf can't read.
    uint32_t b = 19045;
    if (d.is_object() && d.contains("windows_build")) numberOf(d["windows_build"], b);
    return b;
}

std::string dosDevice(const std::string& name) {
    const sim::Host& h = sim::current();
    if (name.size() == 2 && paths::isASCIILetter(name[0]) && name[1] == ':') {
        std::string letter(1, static_cast<char>(toupper(static_cast<unsigned char>(name[0]))));
        auto it = h.drives.find(letter);
        if (it == h.drives.end()) return "";
        if (!it->second.device.empty()) return it->second.device;
        if (it->second.type == "remote") return "\\Device\\Mup";
        // A drive without a device of its own is numbered by its place among all the drives,
        // whatever their type. With C, D and E in that order, E gives \Device\HarddiskVolume3, so
        // adding a drive before it changes its name.
        size_t n = 1;
        for (const auto& [l, d] : h.drives) {
            if (l == letter) break;
            ++n;
        }
        return "\\Device\\HarddiskVolume" + std::to_string(n);
    }
    if (hasPrefixFold(name, "Volume{")) {
        for (const auto& [l, d] : h.drives) {
            if (d.volumeName.empty()) continue;
            std::string v = d.volumeName;
            if (v.rfind("\\\\?\\", 0) == 0) v = v.substr(4);
            // A volume is answered through its drive letter, so both forms of the name give the
            // same device.
            if (lowerDevice(v) == lowerDevice(name)) return dosDevice(l + ":");
        }
    }
    return "";
}

// The counters are read one after another, so calls on other threads may fall between the reads.
CallCounts callCounts() {
    CallCounts c;
    c.stats = g_stats.load();
    c.opens = g_opens.load();
    c.listings = g_listings.load();
    return c;
}

void resetCallCounts() {
    g_stats = 0;
    g_opens = 0;
    g_listings = 0;
}

void countStat() { ++g_stats; }
void countOpen() { ++g_opens; }
void countListing() { ++g_listings; }

}  // namespace wl::sim::nt
