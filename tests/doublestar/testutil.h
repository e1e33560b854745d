// Shared pieces of the glob engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "collect/log.h"
#include "doublestar/doublestar.h"
#include "platform/override.h"
#include "memfs.h"

namespace wl::doublestar::testing {

// A resolver over a MemFS: links are entries with the link or irregular
// bit; real paths come from the file system. Paths in `failing` cannot be
// resolved.
class MemResolver : public Resolver {
public:
    explicit MemResolver(memfs::MemFS& fs) : fs_(fs) {}
    bool IsLink(const std::string& path, const fs::DirEntry& entry) override {
        return (entry.type & (fs::ModeSymlink | fs::ModeIrregular)) != 0;
    }
    Error RealPath(const std::string& path, std::string& real) override {
        ++calls;
        if (failing.count(path)) return newError("access to the link target denied");
        return fs_.realPath(path, real);
    }
    std::set<std::string> failing;
    int calls = 0;

private:
    memfs::MemFS& fs_;
};

// A file system that is its own resolver.
class ResolvingFS : public memfs::MemFS, public Resolver {
public:
    bool IsLink(const std::string& path, const fs::DirEntry& entry) override {
        return (entry.type & (fs::ModeSymlink | fs::ModeIrregular)) != 0;
    }
    Error RealPath(const std::string& path, std::string& real) override { return realPath(path, real); }
};

// Collects the messages logged while it lives (without the time and
// location prefix).
class LogCapture : public Writer {
public:
    LogCapture() { addLogger(this); }
    ~LogCapture() override { resetLoggingForTest(); }
    Error write(std::string_view entry) override {
        // "YYYY/MM/DD HH:MM:SS file.cpp:NN: message\n"
        size_t at = entry.find(": ");
        std::string msg(at == std::string_view::npos ? entry : entry.substr(at + 2));
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        lines.push_back(msg);
        return {};
    }
    std::vector<std::string> lines;
};

// Puts the engine's settings back after each test.
class GlobTest : public ::testing::Test {
protected:
    platform::ScopedOverride<int> maxMatches_{MaxMatches};
    platform::ScopedOverride<int> maxQueue_{MaxQueue};
    platform::ScopedOverride<decltype(Stop)> stop_{Stop};
    platform::ScopedOverride<decltype(DirResolver)> resolver_{DirResolver};

    struct Result {
        std::vector<std::string> paths;
        Report report;
        Error err;
    };
    static Result glob(fs::FS& fsys, std::string_view pattern) {
        Result r;
        r.err = GlobReport(fsys, pattern, r.paths, r.report);
        return r;
    }
};

using Paths = std::vector<std::string>;

// A resolving file system that counts the listings of each folder.
class CountingFS : public ResolvingFS {
public:
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        ++opens[name];
        return ResolvingFS::open(name, out);
    }
    std::map<std::string, int> opens;
};

// What one pattern's expansion gave.
struct Outcome {
    Paths paths;
    Report report;
    Error err;
};

inline bool sameResult(const Outcome& a, const Outcome& b) {
    return a.paths == b.paths && a.err.message() == b.err.message() &&
           a.report.UnreadableDirs == b.report.UnreadableDirs &&
           a.report.UnreadableSample == b.report.UnreadableSample && a.report.QueueLimit == b.report.QueueLimit;
}

// Each pattern expanded by its own GlobReport call.
inline std::vector<Outcome> globAll(fs::FS& fsys, const std::vector<std::string>& patterns) {
    std::vector<Outcome> out;
    for (const std::string& p : patterns) {
        Outcome r;
        r.err = GlobReport(fsys, p, r.paths, r.report);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace wl::doublestar::testing
