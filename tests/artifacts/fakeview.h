// A collector view for the expansion tests: in-memory file system and
// registry, drive prefixes, a knowledge base of fixed answers, and (in the
// full view) the optional resolver and recorders. Log lines are captured.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "artifacts/wrackline.h"
#include "collect/log.h"
#include "common/io.h"
#include "../doublestar/memfs.h"

namespace fakeview {

using namespace wl;
using namespace wl::artifacts;

// Offers only what each view must have. Its members are public so that a test can set up the
// answers beforehand and read the calls afterwards.
class BasicView : public Wrackline {
public:
    void Collect(const std::string& name, const Source&) override { collected.push_back(name); }
    fs::FS& FS() override { return files; }
    std::vector<std::string> Prefixes() override { return prefixes; }
    // Goes through a pointer, so a test can put another registry in place without a new view.
    fs::FS& Registry() override { return *registry; }
    // The name is noted before anything can fail, so failed lookups count too. A prepared error
    // comes before a value, and an unknown name is an error of its own; in both cases values is
    // left as it was. A known name with an empty list succeeds.
    Error Resolve(const std::string& parameter, std::vector<std::string>& values) override {
        asked.push_back(parameter);
        auto e = errors.find(parameter);
        if (e != errors.end()) return e->second;
        auto it = params.find(parameter);
        if (it == params.end()) return errorf("parameter %s not provided", parameter);
        values = it->second;
        return {};
    }

    memfs::MemFS files;
    memfs::MemFS registryTree;
    // Points into the view itself by default. A replacement is not owned and must live as long as
    // it is used.
    fs::FS* registry = &registryTree;
    std::vector<std::string> prefixes{"C", "D"};
    std::map<std::string, std::vector<std::string>> params;
    std::map<std::string, Error> errors;
    std::vector<std::string> asked;
    std::vector<std::string> collected;
};

// Adds the optional interfaces, so a test can compare the results with and without them. All
// answers come from the tables below, and the recorder calls are only stored.
class FullView : public BasicView,
                 public HostPathResolver,
                 public ContentJudge,
                 public FileIdentifier,
                 public GlobTruncationRecorder,
                 public GlobUnreadableRecorder {
public:
    // An empty text means that the real path is not known. FileIdentity answers in the same way.
    std::string ResolveHostPath(const std::string& path) override {
        auto it = real.find(path);
        return it == real.end() ? std::string() : it->second;
    }
    bool ContentWithheld(const std::string& path) override { return withheld.count(path) > 0; }
    std::string FileIdentity(const std::string& path) override {
        auto it = ids.find(path);
        return it == ids.end() ? std::string() : it->second;
    }
    void GlobTruncated(const std::string& pattern, int64_t kept) override { truncated.emplace_back(pattern, kept); }
    void GlobQueueLimited(const std::string& pattern, int64_t kept) override {
        queueLimited.emplace_back(pattern, kept);
    }
    void GlobUnreadable(const std::string& pattern, int64_t count, const std::vector<std::string>& sample) override {
        unreadable.push_back({pattern, count, sample});
    }

    // GlobUnreadable fills this by position, so the order of the fields has to match the order of
    // its arguments.
    struct Unreadable {
        std::string pattern;
        int64_t count;
        std::vector<std::string> sample;
    };
    // Maps a path to its real path; two paths with the same entry are one file.
    std::map<std::string, std::string> real;
    std::set<std::string> withheld;          // paths whose contents would be withheld
    std::map<std::string, std::string> ids;  // path -> volume and file number
    std::vector<std::pair<std::string, int64_t>> truncated;
    std::vector<std::pair<std::string, int64_t>> queueLimited;
    std::vector<Unreadable> unreadable;
};

// A registry view as this program has it: every open and stat fails.
class NoRegistry : public fs::FS {
public:
    // The file pointer is left untouched, and the error carries the operation and the name.
    Error open(const std::string& name, std::unique_ptr<fs::File>&) override {
        return pathError("open", name, newError("registry only supported on Windows"));
    }
    Error stat(const std::string& name, fs::FileInfo&) override {
        return pathError("stat", name, newError("registry only supported on Windows"));
    }
};

// Captures the log lines written while it lives.
class LogCapture {
public:
    // The logger gets the address of w_, so the capture must stay where it is until its destructor
    // has run.
    LogCapture() { addLogger(&w_); }
    // Resets logging altogether and not just this writer, so captures cannot be nested.
    ~LogCapture() { resetLoggingForTest(); }
    // Refers to the live text: lines logged later show up in it, and it ends with the capture.
    const std::string& text() const { return w_.text; }
    bool has(const std::string& part) const { return w_.text.find(part) != std::string::npos; }

private:
    StringWriter w_;
};

}  // namespace fakeview
