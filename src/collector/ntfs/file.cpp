// Files, streams and directories of a raw volume behind the file-system
// interface.
// Tested by tests/ntfs/oracle_test.cpp.
#include <algorithm>
#include <cstring>

#include "collector/ntfs/volume.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace wl::ntfs {

namespace {

// Turns a path on a raw volume into file information or an open file object. resolve() splits the
// path, looks up the inode and picks the data attribute that the path means; a Target without one
// stands for a directory, and infoOf() and openPath() decide by that, not by the inode's flags.
// Streams are then read on demand through the volume, while a directory is listed in full when it
// is opened.
const Error errIsDirectory = newError("is a directory");
const Error errNotDirectory = newError("not a directory");

// The tag is the first four bytes of the reparse attribute. A missing, unreadable or shorter
// attribute gives 0, so a bad tag does not make the whole stat fail.
uint32_t reparseTagOf(Volume& v, const Inode& ino) {
    const Attribute* rp = ino.find(AttrReparsePoint);
    if (!rp) return 0;
    uint8_t tag[4];
    size_t got = 0;
    if (v.readAttribute(*rp, 0, tag, sizeof tag, got) || got != sizeof tag) return 0;
    return le32(tag);
}

// A null data means a directory. A named stream of a directory has data, so it is described as a
// file with the stream's own size, and the directory bit is removed.
fs::FileInfo infoOf(Volume& v, const Inode& ino, const std::string& name, const Attribute* data) {
    fs::FileInfo fi;
    fi.name = name;
    bool dir = data == nullptr;
    uint32_t attrs = ino.hasSI ? ino.si.attributes : 0;
    if (dir) {
        attrs |= FileAttrDirectory;
    } else {
        attrs &= ~FileAttrDirectory;
    }
    // Without standard information the attributes start at 0; a file then gets the normal
    // attribute instead of an empty set.
    if (attrs == 0) attrs = FileAttrNormal;
    uint32_t tag = (attrs & FileAttrReparsePoint) ? reparseTagOf(v, ino) : 0;
    fi.mode = modeFromAttributes(attrs, tag);
    fi.size = dir ? 0 : static_cast<int64_t>(data->size());
    fs::WinAttributeData sys;
    sys.attributes = attrs;
    sys.creationTime = ino.si.creationTime;
    sys.lastAccessTime = ino.si.accessTime;
    sys.lastWriteTime = ino.si.modificationTime;
    // The size is split in two halves: 5368709120 bytes (5 GiB) become high 1 and low 1073741824.
    sys.sizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(fi.size) >> 32);
    sys.sizeLow = static_cast<uint32_t>(fi.size);
    sys.reparseTag = tag;
    fi.sys = sys;
    fi.modTime = fs::filetimeToUnixNanos(ino.si.modificationTime);
    return fi;
}

// An open stream with its own position. It holds a copy of the attribute and a share of the
// volume, so it does not depend on the inode it came from and keeps the volume alive until it is
// destroyed.
class RawFile : public fs::File {
public:
    RawFile(std::shared_ptr<Volume> v, Attribute a, fs::FileInfo info, std::string path)
        : vol_(std::move(v)), attr_(std::move(a)), info_(std::move(info)), path_(std::move(path)) {}

    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (closed_) return pathError("read", path_, ErrClosed);
        if (n == 0) return {};
        if (Error err = vol_->readAttribute(attr_, pos_, buf, n, got)) return pathError("read", path_, err);
        pos_ += got;
        // A short last read succeeds; the end is reported by the next call, which gets nothing. A
        // request for 0 bytes returned earlier and is not taken for the end.
        if (got == 0) return ErrEOF;
        return {};
    }
    Error stat(fs::FileInfo& out) override {
        if (closed_) return pathError("stat", path_, ErrClosed);
        out = info_;
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>&) override { return pathError("readdir", path_, errNotDirectory); }
    Error close() override {
        if (closed_) return pathError("close", path_, ErrClosed);
        closed_ = true;
        return {};
    }

private:
    std::shared_ptr<Volume> vol_;
    Attribute attr_;
    fs::FileInfo info_;
    std::string path_;
    uint64_t pos_ = 0;
    bool closed_ = false;
};

// A directory as it was listed at opening. readDir() hands out the full list at each call, without
// a position.
class RawDir : public fs::File {
public:
    RawDir(std::vector<fs::DirEntry> entries, fs::FileInfo info, std::string path)
        : entries_(std::move(entries)), info_(std::move(info)), path_(std::move(path)) {}

    Error read(void*, size_t, size_t& got) override {
        got = 0;
        return pathError("read", path_, errIsDirectory);
    }
    Error stat(fs::FileInfo& out) override {
        if (closed_) return pathError("stat", path_, ErrClosed);
        out = info_;
        return {};
    }
    Error readDir(std::vector<fs::DirEntry>& out) override {
        if (closed_) return pathError("readdir", path_, ErrClosed);
        out = entries_;
        return {};
    }
    Error close() override {
        if (closed_) return pathError("close", path_, ErrClosed);
        closed_ = true;
        return {};
    }

private:
    std::vector<fs::DirEntry> entries_;
    fs::FileInfo info_;
    std::string path_;
    bool closed_ = false;
};

// What a path names: its file, and the stream when it names one.
struct Target {
    Inode inode;
    // Points into inode's attributes, so it is valid only while that inode is alive and unchanged.
    const Attribute* data = nullptr;  // null for a directory
    std::string name;
};

// The empty path is the root, named ".". Otherwise the part after the last slash may carry a
// stream, and t.name keeps it as written, stream included, while the look-up uses the name without
// it.
Error resolve(Volume& v, std::string_view path, Target& t) {
    std::string dir, last;
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        last = std::string(path);
    } else {
        dir = std::string(path.substr(0, slash));
        last = std::string(path.substr(slash + 1));
    }
    std::string name, stream;
    if (Error err = splitStream(last, name, stream)) return err;
    if (!path.empty() && name.empty()) return ErrNotExist;
    t.name = path.empty() ? "." : last;
    std::string filePath = dir.empty() ? name : dir + "/" + name;
    if (Error err = v.lookupPath(filePath, t.inode)) return err;
    // Set by any colon in the last part. With an empty stream it means that the path asks for the
    // unnamed stream explicitly, so even a directory must then have a matching data attribute.
    bool unnamed = last.find(':') != std::string::npos;
    if (stream.empty() && !unnamed && t.inode.isDir()) return {};
    std::u16string want = utf8::toUTF16(stream);
    for (const Attribute& a : t.inode.attrs) {
        if (a.type != AttrData || v.compareNames(a.name, want) != 0) continue;
        // The first name that compareNames() holds equal is kept, but an exactly equal one
        // replaces it, so streams with similar names stay distinguishable.
        if (!t.data || a.name == want) t.data = &a;
    }
    if (!t.data) return ErrNotExist;
    return {};
}

}  // namespace

Error Volume::statPath(std::string_view path, fs::FileInfo& out) {
    Target t;
    if (Error err = resolve(*this, path, t)) return err;
    out = infoOf(*this, t.inode, t.name, t.data);
    return {};
}

Error Volume::openPath(std::string_view path, const std::string& display, std::unique_ptr<fs::File>& out) {
    Target t;
    if (Error err = resolve(*this, path, t)) return pathError("open", display, err);
    fs::FileInfo info = infoOf(*this, t.inode, t.name, t.data);
    if (t.data) {
        // The volume's clusters hold the compressed or encrypted form, so opening fails here
        // instead of handing out those bytes as contents. statPath() has no such check and still
        // describes these files.
        if (t.data->nonResident && t.data->compressed()) return pathError("open", display, ErrCompressed);
        if (t.data->nonResident && t.data->encrypted()) return pathError("open", display, ErrEncrypted);
        out = std::make_unique<RawFile>(shared_from_this(), *t.data, std::move(info), display);
        return {};
    }
    std::vector<DirItem> items;
    if (Error err = listDirectory(t.inode, items)) return pathError("open", display, err);
    std::vector<fs::DirEntry> entries;
    entries.reserve(items.size());
    for (const DirItem& it : items) {
        fs::DirEntry e;
        e.name = it.name;
        uint32_t attrs = it.key.flags & 0xFFFF;
        if (it.isDir()) attrs |= FileAttrDirectory;
        e.type = modeFromAttributes(attrs, it.key.reparseTag) & fs::ModeType;
        entries.push_back(std::move(e));
    }
    // std::unique drops only neighbours, so the sort must come first. Names are compared byte by
    // byte; two that differ in case both stay.
    std::sort(entries.begin(), entries.end(),
              [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name == b.name; }),
                  entries.end());
    out = std::make_unique<RawDir>(std::move(entries), std::move(info), display);
    return {};
}

}  // namespace wl::ntfs
