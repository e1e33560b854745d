// Tested by tests/collect/driver_test.cpp, tests/collector/oddhosts_sim_test.cpp and tests/drives/sim_test.cpp.
#include "collector/pathsafety/sysfs.h"

#include <algorithm>

#include "common/format.h"
#include "common/paths.h"

namespace wl::pathsafety::sysfs {

std::function<std::vector<std::string>()> driveLetters;
std::function<Error(const std::string&, std::unique_ptr<fs::File>&)> osOpen;
std::function<Error(const std::string&, fs::FileInfo&)> osStat;
std::function<Error(const std::string&, std::unique_ptr<ntfs::Device>&)> openVolume;

const Error errLinkInPlace = newError("a symbolic link or junction is in its place: not followed by the open");

namespace {

constexpr int64_t kDefaultPageSize = 1 << 20;
constexpr int kDefaultCacheSize = 64;

// Both routes failed: the system's error (so that its kind still shows),
// with what the raw reader said.
class FallbackError : public ErrorImpl {
public:
    FallbackError(Error os, Error raw) : os_(std::move(os)), raw_(std::move(raw)) {}
    std::string message() const override { return os_.message() + " (raw NTFS read: " + raw_.message() + ")"; }
    Error cause() const override { return os_; }

private:
    Error os_;
    Error raw_;
};

// The cause of a path error, or the error itself.
Error causeOf(const Error& err) {
    if (auto pe = dynamic_cast<const PathError*>(err.impl())) return pe->err;
    return err;
}

// The list of drives, as an opened directory.
class RootDir : public fs::File {
public:
    explicit RootDir(std::vector<fs::DirEntry> entries) : entries_(std::move(entries)) {}
    Error read(void*, size_t, size_t& got) override {
        got = 0;
        return pathError("read", ".", newError("is a directory"));
    }
    Error stat(fs::FileInfo& out) override {
        out = rootInfo();
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        out = entries_;
        return {};
    }
    Error close() override { return {}; }

    static fs::FileInfo rootInfo() {
        fs::FileInfo fi;
        fi.name = ".";
        fi.mode = fs::ModeDir | 0555;
        return fi;
    }

private:
    std::vector<fs::DirEntry> entries_;
};

std::vector<fs::DirEntry> driveEntries() {
    std::vector<fs::DirEntry> out;
    for (const std::string& d : driveLetters ? driveLetters() : std::vector<std::string>{}) {
        fs::DirEntry e;
        e.name = d;
        e.type = fs::ModeDir;
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
    return out;
}

// The path on the volume: everything after the drive letter.
std::string volumePath(const std::string& name) {
    size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

bool dollarName(const std::string& name) {
    std::string b = paths::base(name);
    return !b.empty() && b[0] == '$';
}

std::string typeName(const FieldValue& v) {
    switch (v.index()) {
        case 0: return "int64";
        case 1: return "int";
        default: return "[]string";
    }
}

}  // namespace

std::string FieldError::message() const {
    return sprintf("the system file system has no setting %s of type %s", field, type);
}

std::string driveOf(const std::string& name) {
    if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) return "";
    if (name.size() > 1 && name[1] != '/') return "";
    return std::string(1, static_cast<char>(name[0] & ~0x20));
}

SystemFS::SystemFS() = default;
SystemFS::~SystemFS() = default;

Error SystemFS::create(int64_t pageSize, int cacheSize, std::unique_ptr<SystemFS>& out) {
    auto l = std::make_unique<SystemFS>();
    if (Error err = l->setField(kPageSize, pageSize)) return err;
    if (Error err = l->setField(kCacheSize, cacheSize)) return err;
    std::vector<std::string> found;
    for (const std::string& d : driveLetters ? driveLetters() : std::vector<std::string>{}) {
        std::unique_ptr<fs::File> f;
        if (!l->openRaw(d + "/$MFT", f)) {
            f->close();
            found.push_back(d);
        }
    }
    if (Error err = l->setField(kNTFSPartitions, found)) return err;
    out = std::move(l);
    return {};
}

Error SystemFS::setField(const std::string& name, const FieldValue& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (name == kPageSize && std::holds_alternative<int64_t>(value)) {
        pageSize_ = std::get<int64_t>(value);
        return {};
    }
    if (name == kCacheSize && std::holds_alternative<int>(value)) {
        cacheSize_ = std::get<int>(value);
        return {};
    }
    if (name == kNTFSPartitions && std::holds_alternative<std::vector<std::string>>(value)) {
        partitions_.clear();
        for (const std::string& d : std::get<std::vector<std::string>>(value)) partitions_.push_back(driveOf(d));
        return {};
    }
    return Error(std::make_shared<FieldError>(name, typeName(value)));
}

std::vector<std::string> SystemFS::ntfsPartitions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return partitions_;
}

int64_t SystemFS::pageSize() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pageSize_;
}

int SystemFS::cacheSize() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cacheSize_;
}

bool SystemFS::onPartition(const std::string& letter) const {
    std::lock_guard<std::mutex> lock(mu_);
    return !letter.empty() && std::find(partitions_.begin(), partitions_.end(), letter) != partitions_.end();
}

Error SystemFS::volumeOf(const std::string& letter, std::shared_ptr<ntfs::Volume>& out) {
    ntfs::Options opt;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = volumes_.find(letter);
        if (it != volumes_.end()) {
            out = it->second;
            return {};
        }
        // A layer made empty and never given its sizes reads with the usual ones.
        opt.pageSize = static_cast<uint64_t>(pageSize_ > 0 ? pageSize_ : kDefaultPageSize);
        opt.cachePages = static_cast<size_t>(cacheSize_ > 0 ? cacheSize_ : kDefaultCacheSize);
    }
    if (!openVolume) return newError("no raw volume access on this system");
    std::unique_ptr<ntfs::Device> dev;
    if (Error err = openVolume(letter, dev)) return err;
    std::shared_ptr<ntfs::Volume> v;
    if (Error err = ntfs::Volume::open(std::move(dev), opt, v)) return err;
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = volumes_.emplace(letter, v);
    out = it->second;  // another thread may have opened it meanwhile
    return {};
}

Error SystemFS::openRaw(const std::string& name, std::unique_ptr<fs::File>& out) {
    if (!paths::validPath(name) || name == ".") return pathError("open", name, ErrInvalid);
    std::string letter = driveOf(name);
    if (letter.empty()) return pathError("open", name, ErrNotExist);
    std::shared_ptr<ntfs::Volume> v;
    if (Error err = volumeOf(letter, v)) return pathError("open", name, err);
    return v->openPath(volumePath(name), name, out);
}

Error SystemFS::rawStat(const std::string& name, fs::FileInfo& out) {
    std::shared_ptr<ntfs::Volume> v;
    if (Error err = volumeOf(driveOf(name), v)) return pathError("stat", name, err);
    if (Error err = v->statPath(volumePath(name), out)) return pathError("stat", name, err);
    return {};
}

Error SystemFS::open(const std::string& name, std::unique_ptr<fs::File>& out) {
    if (name == ".") {
        out = std::make_unique<RootDir>(driveEntries());
        return {};
    }
    if (!paths::validPath(name)) return pathError("open", name, ErrInvalid);
    Error osErr = osOpen ? osOpen(name, out) : pathError("open", name, ErrNotExist);
    if (!osErr) return {};
    if (osErr.is(errLinkInPlace)) return osErr;  // never read past it through the raw volume
    bool dollar = dollarName(name);
    if (!onPartition(driveOf(name)) || (osErr.is(ErrNotExist) && !dollar)) return osErr;
    Error rawErr = openRaw(name, out);
    if (!rawErr) return {};
    if (dollar && osErr.is(ErrNotExist)) return rawErr;
    return pathError("open", name, Error(std::make_shared<FallbackError>(causeOf(osErr), causeOf(rawErr))));
}

Error SystemFS::stat(const std::string& name, fs::FileInfo& out) {
    if (name == ".") {
        out = RootDir::rootInfo();
        return {};
    }
    if (!paths::validPath(name)) return pathError("stat", name, ErrInvalid);
    Error osErr = osStat ? osStat(name, out) : pathError("stat", name, ErrNotExist);
    if (!osErr) return {};
    bool dollar = dollarName(name);
    if (!onPartition(driveOf(name)) || (osErr.is(ErrNotExist) && !dollar)) return osErr;
    Error rawErr = rawStat(name, out);
    if (!rawErr) return {};
    if (dollar && osErr.is(ErrNotExist)) return rawErr;
    return pathError("stat", name, Error(std::make_shared<FallbackError>(causeOf(osErr), causeOf(rawErr))));
}

}  // namespace wl::pathsafety::sysfs
