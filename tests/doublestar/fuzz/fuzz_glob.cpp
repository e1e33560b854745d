// libFuzzer target for the glob engine: component matching and a walk over
// a small generated tree with links, unlistable directories and hostile
// names. Checks that nothing crashes or hangs and that the results keep the
// engine's promises (limits, path forms, existing paths, known errors), and
// that the pattern walked in one walk with others of its base gets what its
// own walk gives.
//
// Input: a flags byte, the pattern up to the first newline, then tree
// instructions of three bytes each (operation, parent, name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "doublestar/doublestar.h"
#include "doublestar/match.h"
#include "platform/override.h"
#include "memfs.h"

namespace wl::doublestar {
// This build leaves out the program's logger; count the lines instead.
long notFollowingLines = 0;
void logNotFollowing(const std::string&, const std::string&) { ++notFollowingLines; }
}  // namespace wl::doublestar

namespace {

using namespace wl;
using namespace wl::doublestar;

const char* const kNames[] = {
    "a", "b", "ab", "x y", "[x]", "{a,b}", "b\\c", "100%", "\xc3\xa9", "bad\xff", "*", "?", ".h", "aaaa", "a-b", "^",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

class Resolve : public Resolver {
public:
    explicit Resolve(memfs::MemFS& fs) : fs_(fs) {}
    bool IsLink(const std::string&, const fs::DirEntry& e) override {
        return (e.type & (fs::ModeSymlink | fs::ModeIrregular)) != 0;
    }
    Error RealPath(const std::string& path, std::string& real) override { return fs_.realPath(path, real); }

private:
    memfs::MemFS& fs_;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void checkComponents(const std::string& pattern) {
    for (const std::string& c : splitPathOnSeparator(pattern, '/')) {
        std::string plain;
        if (literalComponent(c, plain) && utf8::valid(c)) {
            // A literal component must match exactly the name it stands for.
            // (Not checked for broken UTF-8, where escapes can split bytes
            // that the plain text then joins into one character.)
            bool m = false;
            if (matchComponent(c, plain, m) || (!m && !plain.empty()))
                fail("literal component does not match its text");
        }
        for (const char* name : kNames) {
            bool m = false;
            matchComponent(c, name, m);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t flags = data[0];
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = in.find('\n');
    std::string pattern = in.substr(0, nl);
    if (pattern.size() > 96) return 0;  // components are path pieces: keep them short
    std::string tree = nl == std::string::npos ? std::string() : in.substr(nl + 1);

    checkComponents(pattern);

    memfs::MemFS fs;
    std::vector<std::string> dirs{"."};
    std::vector<std::string> all;
    for (size_t i = 0; i + 3 <= tree.size() && all.size() < 200; i += 3) {
        uint8_t op = tree[i] % 5;
        const std::string& parent = dirs[static_cast<uint8_t>(tree[i + 1]) % dirs.size()];
        std::string path = paths::join(parent, kNames[static_cast<uint8_t>(tree[i + 2]) % kNameCount]);
        if (fs.find(path)) {
            // An existing path: make it unreadable instead.
            memfs::Node* n = fs.find(path);
            if (op & 1) {
                n->denyList = true;
            } else {
                n->denyStat = true;
            }
            continue;
        }
        switch (op) {
            case 0:
            case 1:
                fs.dir(path);
                dirs.push_back(path);
                break;
            case 2: fs.file(path, "x"); break;
            default: {
                const std::string& target = all.empty() ? dirs[0] : all[static_cast<uint8_t>(tree[i + 1]) % all.size()];
                fs.link(path, target, op == 4);
                break;
            }
        }
        all.push_back(path);
    }

    int steps = 0;
    int stopAfter = (flags & 0x0c) ? (flags >> 4) : -1;
    MaxMatches = (flags & 0x02) ? 5 : 300;
    MaxQueue = (flags & 0x02) ? 5 : 300;
    // The stop check holds this input's step count: both go back at the end.
    wl::platform::ScopedOverride stop(Stop);
    wl::platform::ScopedOverride resolver(DirResolver);
    Stop = stopAfter < 0 ? std::function<bool()>() : [&] { return ++steps > stopAfter; };
    DirResolver = (flags & 0x01) ? std::make_shared<Resolve>(fs) : nullptr;

    std::vector<std::string> out;
    Report report;
    Error err = GlobReport(fs, pattern, out, report);

    if (out.size() > static_cast<size_t>(MaxMatches)) fail("more matches than MaxMatches");
    if (report.UnreadableSample.size() > kMaxSample) fail("sample over 20");
    if (static_cast<int64_t>(report.UnreadableSample.size()) > report.UnreadableDirs) fail("sample above count");
    if (report.QueueLimit && !err.is(ErrTooManyMatches) && !err.is(ErrStopped) && !err.is(ErrBadPattern)) {
        fail("queue limit without error");
    }
    if (err && !err.is(ErrTooManyMatches) && !err.is(ErrStopped) && !err.is(ErrBadPattern) && !err.as<PathError>()) {
        fail("unexpected error");
    }
    for (const std::string& p : out) {
        if (p.empty() || p[0] == '/' || p.rfind("./", 0) == 0) fail("bad path form");
        if (!fs.find(p) && !(p == "." && fs.find("."))) fail("match that does not exist");
    }
    // The same pattern among others of the same base in one walk: each gets
    // exactly what its own walk gives.
    Stop = nullptr;
    size_t slash = pattern.rfind('/');
    std::string base = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    const std::vector<std::string> set = {pattern, base + "*", base + "**2/*", pattern + "/**1", base + "{a,b}*"};
    std::vector<GlobResult> many = GlobMany(fs, set);
    for (size_t i = 0; i < set.size(); ++i) {
        std::vector<std::string> own;
        Report ownReport;
        Error ownErr = GlobReport(fs, set[i], own, ownReport);
        if (many[i].paths != own || many[i].err.message() != ownErr.message() ||
            many[i].report.UnreadableDirs != ownReport.UnreadableDirs ||
            many[i].report.UnreadableSample != ownReport.UnreadableSample ||
            many[i].report.QueueLimit != ownReport.QueueLimit) {
            fail("a pattern walked with others differs from its own walk");
        }
    }
    return 0;
}
