#include "testenv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "collector/pathsafety/sysfs.h"
#include "common/paths.h"
#include "platform/osfile.h"
#ifndef _WIN32
#include "platform/sim/simhost.h"
#endif

namespace wl::ntfstest {

std::string oracleDir() {
    const char* d = std::getenv("WL_NTFS_ORACLE");
    return d ? d : "";
}

std::vector<std::pair<std::string, std::string>> drives() {
    std::vector<std::pair<std::string, std::string>> out;
    const char* d = std::getenv("WL_NTFS_DRIVES");
    if (!d) return out;
    for (const std::string& item : paths::split(d, ',')) {
        size_t eq = item.find('=');
        // Splits at the first '=', so "N=c4k" gives {"N", "c4k"}; an item without '=' is skipped.
        if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return out;
}

void useImageDrives() {
    static bool done = false;
    if (done) return;
    done = true;
#ifndef _WIN32
    // A simulated host whose drives are the images, without directory trees.
    std::string root;
    if (makeTempDir("wl-ntfs-host", root)) std::abort();
    std::string json = "{\"hostname\": \"ntfs-test\", \"drives\": {";
    bool first = true;
    for (const auto& [letter, variant] : drives()) {
        if (!first) json += ", ";
        first = false;
        json += "\"" + letter + "\": {\"image\": \"" + paths::joinOS(oracleDir(), variant + ".img") + "\"}";
    }
    json += "}}";
    std::unique_ptr<OSFile> f;
    if (OSFile::open(root + "/host.json", OSFile::Mode::CreateTruncate, 0600, f) || f->write(json) || f->close()) {
        std::abort();
    }
    sim::Host h;
    if (sim::loadRoot(root, h)) std::abort();
    sim::setCurrent(h);
#endif
    pathsafety::sysfs::useSystem();
}

Error readFls(const std::string& variant, std::vector<FlsEntry>& out) {
    std::string text;
    if (Error err = readHostFile(paths::joinOS(oracleDir(), variant + ".fls"), text)) return err;
    out.clear();
    for (const std::string& line : paths::split(text, '\n')) {
        std::vector<std::string> f = paths::split(line, '\t');
        // The size is field 6, so shorter lines, such as the empty piece after a final newline,
        // are dropped.
        if (f.size() < 7) continue;
        FlsEntry e;
        size_t sp = f[0].find(' ');
        // "r/r 64-128-2:" gives type "r/r" and address "64-128-2" once the colon is removed.
        e.type = f[0].substr(0, sp);
        e.addr = f[0].substr(sp + 1);
        if (!e.addr.empty() && e.addr.back() == ':') e.addr.pop_back();
        e.path = f[1];
        e.size = std::strtoull(f[6].c_str(), nullptr, 10);
        if (e.path.rfind("$OrphanFiles", 0) == 0) continue;
        if (e.path.find("/.:") != std::string::npos) continue;
        out.push_back(e);
    }
    return {};
}

Error readIcat(const std::string& variant, const std::string& addr, std::string& out) {
    return readHostFile(paths::joinOS(paths::joinOS(oracleDir(), variant + ".icat"), addr), out);
}

Error readHostFile(const std::string& path, std::string& out) {
    std::unique_ptr<OSFile> f;
    if (Error err = OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return err;
    out.clear();
    char buf[1 << 16];
    uint64_t off = 0;
    for (;;) {
        size_t got = 0;
        Error err = f->readAt(buf, sizeof buf, off, got);
        // Appended before the error is examined, so bytes that arrive together with ErrEOF are
        // kept.
        out.append(buf, got);
        off += got;
        if (err.is(ErrEOF) || (!err && got == 0)) break;
        if (err) return err;
    }
    return f->close();
}

Error readAll(fs::File& f, std::string& out) {
    out.clear();
    std::string buf(1 << 16, '\0');
    for (;;) {
        size_t got = 0;
        // Only ErrEOF ends this loop successfully; on another error, out keeps what was read so
        // far. The caller still has to close f.
        Error err = f.read(buf.data(), buf.size(), got);
        out.append(buf.data(), got);
        if (err.is(ErrEOF)) return {};
        if (err) return err;
    }
}

namespace {

class MemDevice : public ntfs::Device {
public:
    explicit MemDevice(std::string data) : data_(std::move(data)) {}
    Error readAt(uint64_t off, void* buf, size_t n, size_t& got) override {
        got = 0;
        // Reading at or past the end succeeds with got 0, and the check keeps the subtraction
        // below from wrapping.
        if (off >= data_.size()) return {};
        // With 1000 bytes held, a read of 1024 at offset 512 yields 488.
        got = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - off));
        std::memcpy(buf, data_.data() + off, got);
        return {};
    }
    uint32_t alignment() const override { return 512; }

private:
    std::string data_;
};

}  // namespace

std::unique_ptr<ntfs::Device> memoryDevice(std::string image) { return std::make_unique<MemDevice>(std::move(image)); }

}  // namespace wl::ntfstest
