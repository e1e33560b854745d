// Benchmark of the glob engine against find(1) on the same tree, in the
// same run. Generates (once) a tree of 500,000 entries on the Linux file
// system, then times the engine's walk for a pattern with `**64`, for a
// pattern with two `**` components, and for fifteen `**64/*.ext` patterns
// walked together (as one source's patterns are), and find(1) for the
// equivalent searches (the last one find with fifteen -name alternatives);
// prints the best of three runs of each and the ratios.
//
//   bench_doublestar [--root DIR] [--entries N] [--runs N]
//
// The engine reads the tree through a plain POSIX adapter of the read-only
// file-system interface (lstat for examining, getdents64 for listing).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/format.h"
#include "doublestar/doublestar.h"
#include "doublestar/walkmemo.h"

using namespace wl;

namespace {

// The record layout of getdents64 (glibc declares no type for it).
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

uint32_t modeOf(mode_t m) {
    uint32_t mode = m & 0777;
    if (S_ISDIR(m)) mode |= fs::ModeDir;
    if (S_ISLNK(m)) mode |= fs::ModeSymlink;
    if (S_ISFIFO(m)) mode |= fs::ModeNamedPipe;
    if (S_ISSOCK(m)) mode |= fs::ModeSocket;
    if (S_ISCHR(m)) mode |= fs::ModeDevice | fs::ModeCharDevice;
    if (S_ISBLK(m)) mode |= fs::ModeDevice;
    return mode;
}

Error sysErr(const char* op, const std::string& name) {
    int e = errno;
    return pathError(op, name, Error(std::make_shared<SysError>(e, std::strerror(e))));
}

class PosixFS : public fs::FS {
public:
    explicit PosixFS(std::string root) : root_(std::move(root)) {}

    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        std::string p = full(name);
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return sysErr("open", name);
        out = std::make_unique<PosixFile>(fd, name);
        return {};
    }

    Error stat(const std::string& name, fs::FileInfo& out) override {
        struct stat st;
        if (::lstat(full(name).c_str(), &st) != 0) return sysErr("lstat", name);
        out = info(name, st);
        return {};
    }

private:
    std::string root_;

    std::string full(const std::string& name) const { return name == "." ? root_ : root_ + "/" + name; }

    static fs::FileInfo info(const std::string& name, const struct stat& st) {
        fs::FileInfo fi;
        size_t slash = name.rfind('/');
        fi.name = slash == std::string::npos ? name : name.substr(slash + 1);
        fi.size = st.st_size;
        fi.mode = modeOf(st.st_mode);
        fi.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        return fi;
    }

    class PosixFile : public fs::File {
    public:
        PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
        ~PosixFile() override { close(); }
        Error read(void* buf, size_t n, size_t& got) override {
            ssize_t r = ::read(fd_, buf, n);
            if (r < 0) return sysErr("read", name_);
            got = static_cast<size_t>(r);
            return r == 0 ? ErrEOF : Error();
        }
        Error stat(fs::FileInfo& out) override {
            struct stat st;
            if (::fstat(fd_, &st) != 0) return sysErr("stat", name_);
            out = info(name_, st);
            return {};
        }
        // Reads the entries with getdents64 straight from the descriptor
        // (as find(1) does), without the extra calls of fdopendir.
        Error readDir(std::vector<fs::DirEntry>& out) override {
            out.clear();
            alignas(8) char buf[64 * 1024];
            for (;;) {
                long n = ::syscall(SYS_getdents64, fd_, buf, sizeof buf);
                if (n < 0) return sysErr("readdir", name_);
                if (n == 0) return {};
                for (long off = 0; off < n;) {
                    auto* e = reinterpret_cast<struct linux_dirent64*>(buf + off);
                    off += e->d_reclen;
                    const char* nm = e->d_name;
                    if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
                    uint32_t type = 0;
                    switch (e->d_type) {
                        case DT_DIR: type = fs::ModeDir; break;
                        case DT_LNK: type = fs::ModeSymlink; break;
                        case DT_REG: type = 0; break;
                        default: {
                            struct stat st;
                            if (::fstatat(fd_, nm, &st, AT_SYMLINK_NOFOLLOW) == 0)
                                type = modeOf(st.st_mode) & fs::ModeType;
                        }
                    }
                    out.push_back(fs::DirEntry{nm, type, {}});
                }
            }
        }
        Error close() override {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return {};
        }

    private:
        int fd_;
        std::string name_;
    };
};

// ---- the tree ----------------------------------------------------------

constexpr int kFanout = 8;
constexpr int kLevels = 5;  // directory levels of the fanned-out part
constexpr int kChain = 60;  // a chain of single directories, for **64

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

void mustMkdir(const std::string& p) {
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(p.c_str());
        std::exit(1);
    }
}

void mustFile(const std::string& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(p.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// Builds root/tree with exactly `entries` entries below it (directories and
// files), unless a complete one is already there.
std::string ensureTree(const std::string& root, long entries) {
    std::string tree = root + "/tree";
    std::string marker = root + "/complete-" + std::to_string(entries);
    if (exists(marker)) return tree;
    if (exists(tree)) {
        std::string cmd = "rm -rf '" + tree + "'";
        if (std::system(cmd.c_str()) != 0) std::exit(1);
    }
    std::printf("generating %ld entries under %s ...\n", entries, tree.c_str());
    std::fflush(stdout);
    mustMkdir(root);
    mustMkdir(tree);
    long made = 0;
    // The chain: chain/c1/.../c60, one .log file at each level.
    std::string p = tree + "/chain";
    mustMkdir(p);
    ++made;
    for (int i = 1; i <= kChain; ++i) {
        p += "/c" + std::to_string(i);
        mustMkdir(p);
        mustFile(p + "/x.log");
        made += 2;
    }
    // The fanned-out directories, level by level; files go into the leaves.
    std::vector<std::string> level{tree};
    for (int l = 1; l <= kLevels; ++l) {
        std::vector<std::string> next;
        for (const std::string& d : level) {
            for (int i = 0; i < kFanout; ++i) {
                next.push_back(d + "/L" + std::to_string(l) + "_" + std::to_string(i));
                mustMkdir(next.back());
                ++made;
            }
        }
        level.swap(next);
    }
    long files = entries - made;
    long per = files / static_cast<long>(level.size());
    long extra = files % static_cast<long>(level.size());
    long n = 0;
    for (size_t i = 0; i < level.size(); ++i) {
        long count = per + (static_cast<long>(i) < extra ? 1 : 0);
        for (long k = 0; k < count; ++k, ++n) {
            mustFile(level[i] + "/f" + std::to_string(n) + (n % 50 == 0 ? ".log" : ".dat"));
        }
    }
    mustFile(marker);
    return tree;
}

// ---- timing --------------------------------------------------------------

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Timed {
    double seconds = 1e30;
    size_t count = 0;
    std::string error;
};

Timed timeEngine(fs::FS& fsys, const std::string& pattern, int runs) {
    Timed best;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> paths;
        doublestar::Report report;
        double t0 = now();
        Error err = doublestar::GlobReport(fsys, pattern, paths, report);
        double t = now() - t0;
        if (t < best.seconds) best.seconds = t;
        best.count = paths.size();
        best.error = err ? err.message() : "";
    }
    return best;
}

// The patterns walked together through one walk memo, as the collector
// walks the patterns of one source.
Timed timeEngineTogether(fs::FS& fsys, const std::vector<std::string>& patterns, int runs) {
    Timed best;
    for (int r = 0; r < runs; ++r) {
        double t0 = now();
        doublestar::WalkMemo memo(fsys);
        memo.globTogether(patterns);
        size_t count = 0;
        std::string error;
        for (const std::string& p : patterns) {
            std::vector<std::string> paths;
            doublestar::Report report;
            Error err = doublestar::GlobReport(memo, p, paths, report);
            count += paths.size();
            if (err && error.empty()) error = err.message();
        }
        double t = now() - t0;
        if (t < best.seconds) best.seconds = t;
        best.count = count;
        best.error = error;
    }
    return best;
}

Timed timeFind(const std::string& command, int runs) {
    Timed best;
    for (int r = 0; r < runs; ++r) {
        double t0 = now();
        FILE* f = ::popen(command.c_str(), "r");
        if (!f) {
            std::perror("popen");
            std::exit(1);
        }
        size_t lines = 0;
        char buf[1 << 16];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
            for (size_t i = 0; i < got; ++i) lines += buf[i] == '\n';
        }
        int status = ::pclose(f);
        double t = now() - t0;
        if (t < best.seconds) best.seconds = t;
        best.count = lines;
        if (status != 0) best.error = "find exited with status " + std::to_string(status);
    }
    return best;
}

long maxRssKiB() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = "/tmp/wl-doublestar-bench";
    long entries = 500000;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--root")
            root = argv[i + 1];
        else if (a == "--entries")
            entries = std::stol(argv[i + 1]);
        else if (a == "--runs")
            runs = std::stoi(argv[i + 1]);
    }
    std::string tree = ensureTree(root, entries);
    PosixFS fsys(tree);

    struct Case {
        const char* name;
        std::string pattern;
        std::string find;
    } cases[] = {
        {"**64", "**64/*.log", "find '" + tree + "' -mindepth 1 -maxdepth 65 -name '*.log'"},
        {"two **", "**9/L2_*/**/*.log", "find '" + tree + "' -path '*/L2_*/*' -name '*.log'"},
    };
    std::printf("tree: %s (%ld entries); best of %d runs, warm cache\n", tree.c_str(), entries, runs);
    std::printf("%-8s %-20s %10s %10s %10s %10s %7s\n", "case", "pattern", "engine s", "matches", "find s", "lines",
                "ratio");
    bool ok = true;
    for (const Case& c : cases) {
        timeFind(c.find, 1);  // warm the cache
        Timed e = timeEngine(fsys, c.pattern, runs);
        Timed f = timeFind(c.find, runs);
        std::printf("%-8s %-20s %10.3f %10zu %10.3f %10zu %7.2f\n", c.name, c.pattern.c_str(), e.seconds, e.count,
                    f.seconds, f.count, e.seconds / f.seconds);
        if (!e.error.empty()) std::printf("  engine: %s\n", e.error.c_str());
        if (!f.error.empty()) std::printf("  find: %s\n", f.error.c_str());
        if (e.count != f.count) {
            std::printf("  note: the engine and find found different counts\n");
            ok = false;
        }
    }
    {
        // Fifteen extensions, two of which the tree has (.log and .dat).
        const char* exts[] = {"log", "dat", "exe", "dll", "ps1", "bat", "cmd", "js",
                              "vbs", "hta", "msi", "zip", "iso", "img", "scr"};
        std::vector<std::string> patterns;
        std::string names;
        for (const char* e : exts) {
            patterns.push_back(std::string("**64/*.") + e);
            names += std::string(names.empty() ? "" : " -o ") + "-name '*." + e + "'";
        }
        std::string find = "find '" + tree + "' -mindepth 1 -maxdepth 65 \\( " + names + " \\)";
        // Nearly every file matches one of the patterns: the match limit,
        // which cuts a single pattern's list, would cut the `.dat` walk.
        doublestar::MaxMatches = 1 << 30;
        timeFind(find, 1);
        Timed e = timeEngineTogether(fsys, patterns, runs);
        Timed f = timeFind(find, runs);
        std::printf("%-8s %-20s %10.3f %10zu %10.3f %10zu %7.2f\n", "15 **64", "**64/*.{15 exts}", e.seconds, e.count,
                    f.seconds, f.count, e.seconds / f.seconds);
        if (!e.error.empty()) std::printf("  engine: %s\n", e.error.c_str());
        if (!f.error.empty()) std::printf("  find: %s\n", f.error.c_str());
        if (e.count != f.count) {
            std::printf("  note: the engine and find found different counts\n");
            ok = false;
        }
    }
    std::printf("peak resident memory of the benchmark process: %ld KiB\n", maxRssKiB());
    return ok ? 0 : 1;
}
