// Tested by tests/drives/rules_test.cpp, tests/drives/sim_test.cpp and tests/ntfs/sourcefs_test.cpp.
#include "collector/pathsafety/sourcefs.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "collect/log.h"
#include "collector/pathsafety/winpath.h"
#include "collector/pathsafety/wow64.h"
#include "common/format.h"
#include "common/paths.h"

namespace wl::pathsafety::sourcefs {

// Guards a file system layer with checks on each name. CheckedFS sends a metafile on a listed NTFS
// disk straight to the layer, which reads it raw; other names pass the name checks, then the
// replaceable refusal functions, and after an open the file is compared with the object judged
// before it. setNTFSPartitions tries the raw volumes and records the failures, which later opens
// of metafiles report, so it has to run after driveRecord is set and before metafiles are read.
const std::vector<std::string> ntfsRootMetafiles = {"$MFT",  "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap",
                                                    "$Boot", "$BadClus", "$Secure",  "$UpCase", "$Extend"};
const std::vector<std::string> ntfsExtendMetafiles = {"$ObjId", "$Quota", "$Reparse", "$UsnJrnl", "$RmMetadata"};

const Error errOddName = newError(
    "a name Windows would change (a trailing dot or space, or a device name): not read in this edition (issue #122)");

const Error errForbiddenName = newError(
    "a name Windows does not allow (a backslash, a control character or one of * ? < > | \"): it cannot be "
    "checked, not read");
const Error errNotJudged =
    newError("another object took its place between the judgement of the path and its open: not read");

namespace {

// The drives whose metafiles are read raw but whose raw volume did not open
// at start, with the error (set by setNTFSPartitions).
std::mutex rawFailuresMu;
// Keyed by driveOf of the drive, guarded by rawFailuresMu and replaced as a whole by each
// setNTFSPartitions.
std::map<std::string, Error> rawFailures;

// The cause of a path error, or the error itself.
Error causeOf(const Error& err) {
    if (auto pe = err.as<PathError>()) return pe->err;
    return err;
}

// The local disk devices, by the prefix of their lower-case name.
const std::vector<std::string> kDiskDevices = {
    "\\device\\harddisk",        "\\device\\cdrom",           "\\device\\floppy", "\\device\\imdisk",
    "\\device\\veracryptvolume", "\\device\\truecryptvolume", "\\device\\ramdisk"};

// Matches prefixes without regard to case, so \Device\HarddiskVolume3 counts through
// "\device\harddisk".
bool defaultIsDiskDevice(const std::string& device) {
    std::string d = paths::lowerASCII(device);
    for (const std::string& p : kDiskDevices) {
        if (d.compare(0, p.size(), p) == 0) return true;
    }
    return false;
}

constexpr uint32_t kAttrReparse = 0x400;

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether the Windows form of a source path (C/a/b -> C:\a\b) has an element
// that Windows would change; a path without Windows form has none.
bool oddNames(std::string_view name) {
    std::string win;
    return pathsafety::windowsOSPath(name, win) && pathsafety::oddWinNames(win);
}

// Whether an element of a source path holds a character that no Windows name
// holds (the colon of a stream name aside): such a name can only come from a
// listing that is not Windows', and no check of it would mean anything.
bool forbiddenNames(std::string_view name) {
    for (char c : name) {
        // The cast matters where char is signed: bytes of UTF-8 names from 0x80 up would be
        // negative and pass for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\*?<>|\"").find(c) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string typeName(const pathsafety::sysfs::FieldValue& v) {
    // The cases follow the order of the alternatives in FieldValue; a change of that order has to
    // be made here too.
    switch (v.index()) {
        case 0: return "int64";
        case 1: return "int";
        default: return "[]string";
    }
}

// Finds the system layer directly or beneath one CheckedFS; null for any other file system, which
// callers must handle.
pathsafety::sysfs::SystemFS* systemLayerOf(fs::FS& fsys) {
    if (auto l = dynamic_cast<pathsafety::sysfs::SystemFS*>(&fsys)) return l;
    if (auto c = dynamic_cast<CheckedFS*>(&fsys)) return dynamic_cast<pathsafety::sysfs::SystemFS*>(&c->layer());
    return nullptr;
}

// errNotJudged with what was seen.
class NotJudgedError : public ErrorImpl {
public:
    explicit NotJudgedError(std::string detail) : detail_(std::move(detail)) {}
    std::string message() const override { return errNotJudged.message() + " (" + detail_ + ")"; }
    // Keeps errNotJudged reachable as the cause, so that callers can still match it although the
    // message has details added.
    Error cause() const override { return errNotJudged; }

private:
    std::string detail_;
};

// Whether the opened file is the object that was judged: the same file
// (when both identities are known), and a reparse point only when the
// judged object was one.
Error sameObject(const JudgedObject& judged, fs::File& f) {
    // Without a judged object there is nothing to compare with, and the open stands.
    if (!judged.known) return {};
    auto idf = dynamic_cast<const pathsafety::sysfs::FileIdentity*>(&f);
    std::string id = idf ? idf->fileID() : std::string();
    // A missing identity on either side skips only this comparison; the reparse test below still
    // runs.
    if (!judged.id.empty() && !id.empty() && id != judged.id) {
        return Error(std::make_shared<NotJudgedError>(sprintf("opened file %s, judged file %s", id, judged.id)));
    }
    fs::FileInfo info;
    // One-sided on purpose of the rule above: only a reparse point that appeared since the
    // judgement is refused, not one that was judged as such.
    if (!f.stat(info) && info.sys && (info.sys->attributes & kAttrReparse) && !(judged.attrs & kAttrReparse)) {
        return Error(std::make_shared<NotJudgedError>("a reparse point now, none when judged"));
    }
    return {};
}

}  // namespace

// The defaults allow everything; the path judgement replaces them.
std::function<Error(const std::string&, std::string&)> openRefusal = [](const std::string&,
                                                                        std::string& target) -> Error {
    // An empty target tells CheckedFS::open to keep the name it was given.
    target.clear();
    return {};
};
std::function<Error(const std::string&)> statRefusal = [](const std::string&) -> Error { return {}; };
std::function<JudgedObject(const std::string&)> judgedObject = [](const std::string&) { return JudgedObject{}; };
std::function<Error(const std::string&, bool)> wow64Refusal = [](const std::string& name, bool forStat) {
    return pathsafety::wow64Refusal(name, forStat);
};
// Without facts about a drive, metafileOnNTFSDisk is false, so by default metafile names take the
// ordinary checked route.
std::function<std::optional<DriveFacts>(const std::string&)> driveRecord =
    [](const std::string&) -> std::optional<DriveFacts> { return std::nullopt; };
std::function<bool(const std::string&)> isDiskDevice = defaultIsDiskDevice;

std::function<std::unique_ptr<fs::FS>()> newEmptyLayer = [] {
    return std::unique_ptr<fs::FS>(new pathsafety::sysfs::SystemFS());
};
std::function<Error(int64_t, int, std::unique_ptr<fs::FS>&)> newProbingLayer =
    [](int64_t pageSize, int cacheSize, std::unique_ptr<fs::FS>& out) -> Error {
    // create fills a pointer to the concrete type, which cannot bind to out; it is moved over only
    // after success.
    std::unique_ptr<pathsafety::sysfs::SystemFS> l;
    if (Error err = pathsafety::sysfs::SystemFS::create(pageSize, cacheSize, l)) return err;
    out = std::move(l);
    return {};
};

// A layer of another type gives a FieldError naming the field and the value's type, which
// newSourceFS takes as a reason to fall back.
Error setSystemFSField(fs::FS& layer, const std::string& name, const pathsafety::sysfs::FieldValue& value) {
    auto l = dynamic_cast<pathsafety::sysfs::SystemFS*>(&layer);
    if (!l) return Error(std::make_shared<pathsafety::sysfs::FieldError>(name, typeName(value)));
    return l->setField(name, value);
}

// Prefers an empty layer with page and cache size set as fields. When either cannot be set, that
// layer is dropped and a probing one is created with the same sizes.
Error newSourceFS(int64_t pageSize, int cacheSize, std::unique_ptr<fs::FS>& out) {
    std::unique_ptr<fs::FS> layer = newEmptyLayer();
    Error err = setSystemFSField(*layer, pathsafety::sysfs::kPageSize, pageSize);
    if (!err) err = setSystemFSField(*layer, pathsafety::sysfs::kCacheSize, cacheSize);
    if (!err) {
        out = std::move(layer);
        return {};
    }
    logf("the system file system probes every drive letter for NTFS (issue #138): %v", err);
    return newProbingLayer(pageSize, cacheSize, out);
}

Error rawVolumeError(const std::string& letter) {
    std::lock_guard<std::mutex> lock(rawFailuresMu);
    auto it = rawFailures.find(pathsafety::sysfs::driveOf(letter));
    // An empty Error means that no failure is recorded, which is also the answer for a drive that
    // was never tried.
    return it == rawFailures.end() ? Error() : it->second;
}

// Opens $MFT on each drive as a trial and hands the layer only the drives where that worked. Does
// nothing when there is no system layer below fsys.
void setNTFSPartitions(fs::FS& fsys, const std::vector<std::string>& drives) {
    pathsafety::sysfs::SystemFS* l = systemLayerOf(fsys);
    if (!l) return;
    std::vector<std::string> kept;
    std::map<std::string, Error> failed;
    for (const std::string& d : drives) {
        std::unique_ptr<fs::File> f;
        if (Error err = l->openRaw(d + "/$MFT", f)) {
            // Silent unless the drive's metafiles are read raw: then they
            // would be missing without a word.
            if (!metafileOnNTFSDisk(d + "/$MFT")) continue;
            // The stored error names the drive and keeps the cause, as CheckedFS returns it much
            // later, far from this trial.
            Error cause = wrap(causeOf(err), sprintf("the raw NTFS volume of drive %s does not open", d));
            logf("drive %s: the raw NTFS volume does not open, its metafiles are not read: %v", d, causeOf(err));
            failed[pathsafety::sysfs::driveOf(d)] = cause;
            continue;
        }
        // The open alone was the test; nothing is read from the file.
        f->close();
        kept.push_back(d);
    }
    {
        // The trials above run without the lock, which covers only the exchange. The new map
        // replaces the old one, so a drive that opens now loses its earlier error.
        std::lock_guard<std::mutex> lock(rawFailuresMu);
        rawFailures = std::move(failed);
    }
    if (Error err = setSystemFSField(*l, pathsafety::sysfs::kNTFSPartitions, kept)) {
        logf("the NTFS partitions of the system file system could not be set: %v", err);
    }
}

// Compares names exactly, case included, in the source form with a slash: C/$MFT and
// C/$Extend/$UsnJrnl:$J are metafile paths, C/$mft and C/$MFT/x are not.
bool isNTFSMetafilePath(std::string_view name) {
    if (name.size() < 3 || !asciiLetter(name[0]) || name[1] != '/') return false;
    std::string_view rest = name.substr(2);
    // Cuts off a stream name, so $UsnJrnl:$J is looked up as $UsnJrnl; without a colon the whole
    // rest stays.
    rest = rest.substr(0, rest.find(':'));
    std::vector<std::string> elems = paths::split(rest);
    if (!contains(ntfsRootMetafiles, elems[0])) return false;
    if (elems.size() == 1) return true;
    // Elements after the second are not looked at, so whatever lies below a listed $Extend entry
    // counts as well.
    return elems[0] == "$Extend" && contains(ntfsExtendMetafiles, elems[1]);
}

bool metafileOnNTFSDisk(std::string_view name) {
    if (!isNTFSMetafilePath(name)) return false;
    // Clearing bit 0x20 makes an ASCII letter upper case ('c' 0x63 becomes 'C' 0x43); the test
    // above guarantees a letter.
    std::string letter(1, static_cast<char>(name[0] & ~0x20));
    std::optional<DriveFacts> d = driveRecord ? driveRecord(letter) : std::nullopt;
    // All the facts must hold: a listed drive whose contents are read, NTFS, and a local disk
    // device. A drive without a record gives false.
    return d && d->inDriveList && d->contentsRead && paths::lowerASCII(d->fileSystem) == "ntfs" && isDiskDevice &&
           isDiskDevice(d->device);
}

bool rawOnlyMetafile(std::string_view) { return false; }

// The order matters: names are checked as text first, then the path is judged, and only then is
// anything opened through the layer.
Error CheckedFS::open(const std::string& nameIn, std::unique_ptr<fs::File>& out) {
    if (metafileOnNTFSDisk(nameIn)) {
        // A recorded failure of the raw volume is returned here, so the caller learns the real
        // cause instead of a plain open error.
        if (Error err = rawVolumeError(pathsafety::sysfs::driveOf(nameIn))) return pathError("open", nameIn, err);
        return layer_->open(nameIn, out);
    }
    if (oddNames(nameIn)) return pathError("open", nameIn, errOddName);
    if (forbiddenNames(nameIn)) return pathError("open", nameIn, errForbiddenName);
    std::string name = nameIn;
    std::string target;
    if (Error err = openRefusal(name, target)) return err;
    // The judgement may name another path to open; the later checks and the open use that one,
    // while a mismatch is still reported under the caller's name.
    if (!target.empty()) name = target;
    if (Error err = wow64Refusal(name, false)) return err;
    // Has to be taken before the open, since it is the state that the opened file is compared
    // with.
    JudgedObject judged = judgedObject(name);
    if (Error err = layer_->open(name, out)) return err;
    if (Error err = sameObject(judged, *out)) {
        // The file is closed and out emptied, so a caller that overlooks the error holds no file.
        out->close();
        out.reset();
        return pathError("open", nameIn, err);
    }
    return {};
}

// Follows the order of open, but with statRefusal, which gives no replacement path, and without
// comparing objects afterwards.
Error CheckedFS::stat(const std::string& name, fs::FileInfo& out) {
    if (metafileOnNTFSDisk(name)) {
        if (Error err = rawVolumeError(pathsafety::sysfs::driveOf(name))) return pathError("stat", name, err);
        std::unique_ptr<fs::File> f;
        // A metafile's status comes from the file opened through the layer, the same route that
        // open takes.
        if (Error err = layer_->open(name, f)) return err;
        Error err = f->stat(out);
        f->close();
        return err;
    }
    if (oddNames(name)) return pathError("stat", name, errOddName);
    if (forbiddenNames(name)) return pathError("stat", name, errForbiddenName);
    if (Error err = statRefusal(name)) return err;
    if (Error err = wow64Refusal(name, true)) return err;
    return layer_->stat(name, out);
}

}  // namespace wl::pathsafety::sourcefs
