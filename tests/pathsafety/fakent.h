// An in-memory stand-in for the NT file calls, installed into the
// replaceable operations for the lifetime of a FakeNT. It serves volumes by
// device name, honours FILE_OPEN_REPARSE_POINT, FILE_DIRECTORY_FILE and
// (when the simulated build has it) OBJ_DONT_REPARSE, and logs every create
// so that tests can tell how a path was opened.
//
// Wine has no reparse points, named streams or OBJ_DONT_REPARSE: the tests
// of those paths run against this fake on every platform.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/reparse.h"
#include "collector/pathsafety/winpath.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/nt.h"
#include "platform/override.h"
#include "../common/machinecaches.h"

namespace fakent {

using namespace wl;
using namespace wl::pathsafety;

struct Node {
    uint32_t attrs = 0x10;
    uint32_t tag = 0;
    uint64_t size = 0;
    uint64_t id = 0;
    std::string reparse;   // reparse data
    std::string linkTo;    // for a surrogate: the native path it leads to
    bool denied = false;   // only FILE_TRAVERSE / READ_CONTROL / LIST_DIRECTORY (as allowed below) open it
    uint32_t allowed = 0;  // accesses allowed on a denied node
    bool locked = false;
    bool newIdOnReopen = false;                         // a filter that hands out another file
    std::map<std::string, std::unique_ptr<Node>> kids;  // by lower-case name
    std::map<std::string, std::string> names;           // lower-case -> as written
};

struct Create {
    std::string root;  // the path of the root handle, or "" for an absolute name
    std::string name;
    uint32_t access, options, flags;
};

class FakeNT {
public:
    FakeNT() {
        platform::nt().ntProcLookup = [this](NtProc p) {
            for (NtProc m : missing)
                if (m == p) return newError("the procedure could not be found");
            return Error();
        };
        platform::nt().ntCreateFile = [this](NtHandle root, const std::u16string& name, uint32_t access,
                                             uint32_t sharing, uint32_t options, uint32_t flags, NtHandle& out) {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            return create(root, utf8::fromUTF16(name), access, options, flags, out);
        };
        platform::nt().ntQueryAttributeTag = [this](NtHandle h, uint32_t& a, uint32_t& t) {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            a = t = 0;
            auto it = handles_.find(h);
            if (it == handles_.end() || tagFails) return 0xC0000008u;
            if (it->second.node == &device_) return 0xC0000002u;  // STATUS_NOT_IMPLEMENTED
            a = it->second.node->attrs;
            t = (a & kAttrReparsePoint) ? it->second.node->tag : 0;
            return 0u;
        };
        platform::nt().ntQueryDirectory = [this](NtHandle h, const std::u16string* pattern, bool, bool, size_t capacity,
                                                 std::string& out) {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            out.clear();
            ++dirQueries;
            auto it = handles_.find(h);
            if (it == handles_.end() || !pattern) return kStatusInvalidParameter;
            std::string want = paths::lowerASCII(utf8::fromUTF16(*pattern));
            Node* d = it->second.node;
            auto k = d->kids.find(want);
            if (k == d->kids.end()) return kStatusNoSuchFile;
            out = entryRecord(d->names[want], *k->second);
            if (out.size() > capacity) return 0x80000005u;
            return 0u;
        };
        platform::nt().handleInfo = [this](NtHandle h, HandleInfo& hi) -> Error {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            auto it = handles_.find(h);
            if (it == handles_.end()) return newError("invalid handle");
            Node* n = it->second.node;
            hi = HandleInfo();
            hi.attributes = n->attrs;
            hi.size = n->size;
            hi.modified = 132000000000000000ULL;
            hi.volumeSerial = 0xabcd;
            hi.fileIndex = it->second.id;
            return {};
        };
        platform::nt().readHandle = [](NtHandle, void*, size_t, size_t& got) {
            got = 0;
            return ErrEOF;
        };
        platform::nt().closeHandle = [this](NtHandle h) {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            if (handles_.erase(h) == 0) ++badCloses;
        };
        platform::nt().ntStatusToDosError = [this](NtStatus s) -> uint32_t {
            if (noDosErrors) return 0;
            switch (s) {
                case kStatusObjectNameInvalid: return 123;
                case kStatusObjectNameNotFound: return 2;
                case kStatusObjectPathNotFound: return 3;
                case kStatusAccessDenied: return 5;
                case kStatusSharingViolation: return 32;
                case kStatusNotAReparsePoint: return 4390;
                default: return 317;
            }
        };
        platform::nt().winErrorOf = [](uint32_t code) {
            return Error(std::make_shared<SysError>(static_cast<long>(code), sprintf("Windows error %d", code)));
        };
        platform::nt().windowsBuild = [this] { return build; };
        wow64Of = [] { return false; };
        platform::nt().disableWow64Redirection = [] { return true; };
        platform::nt().dosDeviceQuery = [this](const std::string& name) {
            auto it = dosDevices.find(paths::lowerASCII(name));
            return it == dosDevices.end() ? std::string() : it->second;
        };
        driveListDeviceOf = [](const std::string&) { return DriveListDevice{}; };
        volumeDeviceOf = volumeDevice;
        platform::nt().ntFsControl = [this](NtHandle h, uint32_t code, size_t capacity, std::string& out) {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            out.clear();
            auto it = handles_.find(h);
            if (it == handles_.end() || code != kFsctlGetReparsePoint) return kStatusInvalidParameter;
            if (!(it->second.node->attrs & kAttrReparsePoint)) return kStatusNotAReparsePoint;
            out = it->second.node->reparse.substr(0, capacity);
            return 0u;
        };
    }
    // As after a restart: the walk reads the build anew and starts its
    // thread again, and no volume is remembered as refusing the way check.
    static void restart() { wl::testhooks::forgetMachineCaches(); }

    // Adds a volume served under the device name, with a drive letter.
    Node& volume(const std::string& device, const std::string& letter = "") {
        auto& v = volumes_[paths::lowerASCII(device)];
        v = std::make_unique<Node>();
        v->id = ++ids_;
        if (!letter.empty()) dosDevices[paths::lowerASCII(letter + ":")] = device;
        return *v;
    }
    // Adds (or finds) a node at a backslash path below a volume's root.
    Node& at(const std::string& device, const std::string& rel, uint32_t attrs = 0x20) {
        Node* n = volumes_.at(paths::lowerASCII(device)).get();
        std::vector<std::string> parts;
        for (const std::string& p : paths::split(rel, '\\'))
            if (!p.empty()) parts.push_back(p);
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string key = paths::lowerASCII(parts[i]);
            auto& k = n->kids[key];
            if (!k) {
                k = std::make_unique<Node>();
                k->id = ++ids_;
                k->attrs = i + 1 == parts.size() ? attrs : 0x10;
                n->names[key] = parts[i];
            }
            n = k.get();
        }
        return *n;
    }
    // Makes the node a junction (mount point) leading to a native path.
    void junction(Node& n, const std::string& nativeTarget) {
        n.attrs = 0x10 | kAttrReparsePoint;
        n.tag = kTagMountPoint;
        n.linkTo = nativeTarget;
    }

    uint32_t build = 19045;
    bool ignoresDontReparse = false;  // an old system: the attribute is not known
    bool rejectsDontReparse = false;  // a file system that rejects it (STATUS_INVALID_PARAMETER)
    bool tagFails = false;
    // "\Device\HarddiskVolumeN\" opens the volume device, not its root
    // directory, as it does under Wine.
    bool deviceRootIsDevice = false;
    bool noDosErrors = false;
    std::vector<NtProc> missing;
    std::map<std::string, std::string> dosDevices;  // lower-case name -> device
    std::vector<Create> creates;
    int dirQueries = 0;
    int badCloses = 0;
    size_t openHandles() {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        return handles_.size();
    }

private:
    struct Open {
        Node* node;
        std::string path;
        uint64_t id;
    };

    static std::string entryRecord(const std::string& name, const Node& n) {
        platform::FullDirRecord r;
        r.created = 131000000000000000ULL;
        r.accessed = 131000000000000001ULL;
        r.modified = 132000000000000000ULL;
        r.changed = 132000000000000002ULL;
        r.size = n.size;
        r.attributes = n.attrs;
        r.eaSize = (n.attrs & kAttrReparsePoint) ? n.tag : 0x5a5a;  // EA size when not a reparse point
        r.name = utf8::toUTF16(name);
        return platform::encodeFullDirRecord(r);
    }

    NtStatus resolve(Node* start, const std::string& base, const std::string& rest, uint32_t options, uint32_t flags,
                     Node*& out, std::string& path, int depth) {
        std::vector<std::string> parts;
        for (const std::string& p : paths::split(rest, '\\'))
            if (!p.empty()) parts.push_back(p);
        Node* n = start;
        path = base;
        for (size_t i = 0; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            if (parts[i] == "." || parts[i] == "..") return kStatusObjectNameInvalid;
            if (!(n->attrs & 0x10)) return kStatusObjectPathNotFound;
            auto k = n->kids.find(paths::lowerASCII(parts[i]));
            if (k == n->kids.end()) return last ? kStatusObjectNameNotFound : kStatusObjectPathNotFound;
            Node* c = k->second.get();
            path += "\\" + parts[i];
            if ((c->attrs & kAttrReparsePoint) && isNameSurrogateTag(c->tag) &&
                !(last && (options & kFileOpenReparsePoint))) {
                if ((flags & kObjDontReparse) && !ignoresDontReparse) return kStatusReparsePointEncountered;
                if (depth > 30 || c->linkTo.empty()) return kStatusObjectPathNotFound;
                std::string more = c->linkTo;
                for (size_t j = i + 1; j < parts.size(); ++j) more += "\\" + parts[j];
                return absolute(more, options, flags, out, path, depth + 1);
            }
            n = c;
        }
        out = n;
        return 0;
    }

    NtStatus absolute(const std::string& name, uint32_t options, uint32_t flags, Node*& out, std::string& path,
                      int depth, bool viaDosName = false) {
        // A DOS name is the object manager's link to its device, which the
        // do-not-reparse attribute refuses like any other link.
        if (name.rfind("\\??\\", 0) == 0 && name.size() >= 6 && name[5] == ':') {
            if ((flags & kObjDontReparse) && !ignoresDontReparse) return kStatusReparsePointEncountered;
            auto d = dosDevices.find(paths::lowerASCII(name.substr(4, 2)));
            if (d == dosDevices.end()) return kStatusObjectPathNotFound;
            return absolute(d->second + name.substr(6), options, flags, out, path, depth + 1, true);
        }
        WinRoot r = winRoot(name);
        std::string dev = r.root.substr(0, r.root.size() - 1);
        auto v = volumes_.find(paths::lowerASCII(dev));
        if (v == volumes_.end()) return kStatusObjectPathNotFound;
        if (deviceRootIsDevice && !viaDosName) {
            // Wine: the device object itself, and nothing below it.
            for (const std::string& p : paths::split(r.rest, '\\'))
                if (!p.empty()) return kStatusObjectNameNotFound;
            out = &device_;
            path = dev;
            return 0;
        }
        return resolve(v->second.get(), dev, r.rest, options, flags, out, path, depth);
    }

    NtStatus create(NtHandle root, const std::string& name, uint32_t access, uint32_t options, uint32_t flags,
                    NtHandle& out) {
        out = kInvalidHandle;
        creates.push_back({root == kInvalidHandle ? "" : handles_.at(root).path, name, access, options, flags});
        if ((flags & kObjDontReparse) && rejectsDontReparse) return kStatusInvalidParameter;
        Node* n = nullptr;
        std::string path;
        NtStatus st;
        if (root == kInvalidHandle) {
            st = absolute(name, options, flags, n, path, 0);
        } else {
            auto it = handles_.find(root);
            if (it == handles_.end()) return kStatusInvalidParameter;
            st = resolve(it->second.node, it->second.path, name, options, flags, n, path, 0);
        }
        if (ntFailed(st)) return st;
        if (n->locked) return kStatusSharingViolation;
        if (n->denied && (access & ~(n->allowed | kSynchronize)) != 0) return kStatusAccessDenied;
        bool dir = (n->attrs & 0x10) != 0;
        if ((options & kFileDirectoryFile) && !dir && n != &device_) return kStatusNotADirectory;
        uint64_t id = n->id;
        if (n->newIdOnReopen && !(options & kFileOpenReparsePoint)) id = n->id + 1000;
        out = next_;
        next_ += 4;
        handles_[out] = {n, path, id};
        return 0;
    }

    std::recursive_mutex mu_;  // the walk queries handles on the callers' threads
    std::map<std::string, std::unique_ptr<Node>> volumes_;
    std::map<NtHandle, Open> handles_;
    Node device_ = [] {
        Node d;
        d.attrs = 0;
        return d;
    }();  // the volume device, as deviceRootIsDevice opens it
    NtHandle next_ = 0x100;
    uint64_t ids_ = 0;
    // The native calls and the lookups the fake replaces come back when it
    // goes, before the state they answer from.
    platform::ScopedOverride<platform::NtCalls> nt_{platform::nt()};
    platform::ScopedOverride<decltype(wow64Of)> wow64Of_{wow64Of};
    platform::ScopedOverride<decltype(driveListDeviceOf)> driveListDeviceOf_{driveListDeviceOf};
    platform::ScopedOverride<decltype(volumeDeviceOf)> volumeDeviceOf_{volumeDeviceOf};
    wl::testhooks::MachineCachesScope state_;
};

}  // namespace fakent
