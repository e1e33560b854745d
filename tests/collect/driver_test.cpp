// The driver's ways out of a run that does not go to plan: an empty
// selection, and faults (C++ exceptions) inside a source, between the
// sources of an artifact and outside the artifacts. Each case is a whole
// run of Collect on a small simulated host with the real store and
// collector; only the operation that throws is replaced. The archives are
// read back with 7-Zip.
#include "collect/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "collect/interrupt.h"
#include "collect/log.h"
#include "collect/signals.h"
#include "collector/collector.h"
#include "collector/commands/serverservice.h"
#include "collector/pathsafety/sysfs.h"
#include "platform/host.h"
#include "platform/services.h"
#include "store/wlzip/secret.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sim/simhost.h"
#include "../common/hookscope.h"
#endif

namespace wl {

using namespace collector;
namespace {

namespace fsys = std::filesystem;
namespace A = artifacts;

#ifndef _WIN32

std::string readText(const fsys::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeText(const fsys::path& p, const std::string& data) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Runs 7-Zip with the archive password; its exit status and output.
int sevenZip(const std::vector<std::string>& args, std::string& out) {
    wlzip::Secret secret;
    wlzip::deriveSecret(secret);
    std::vector<std::string> argv = {"7z"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-p" + std::string(secret.view()));
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp("7z", cargv.data());
        _exit(127);
    }
    close(fds[1]);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

A::Source pathSource(const std::string& path) {
    A::Source s;
    s.Type = std::string(A::Path);
    s.Attributes.Paths = {path};
    s.Attributes.Separator = "\\";
    return s;
}

A::Source commandSource(const std::string& cmd) {
    A::Source s;
    s.Type = std::string(A::Command);
    s.Attributes.Cmd = cmd;
    return s;
}

A::ArtifactDefinition definition(const std::string& name, std::vector<A::Source> sources) {
    A::ArtifactDefinition d;
    d.Name = name;
    d.SupportedOs = {"Windows"};
    for (auto& s : sources) {
        s.Parent = name;
        s.SupportedOs = {"Windows"};
    }
    d.Sources = std::move(sources);
    return d;
}

struct Outcome {
    Error err;
    Run run;
    std::string console;
    std::string log;
    std::string zip;  // the archive's path when it exists
    std::vector<std::string> entries;
    int tested = -1;  // 7-Zip's verdict on the whole archive
    std::string testOutput;
};

// n small files of random bytes in dir; their paths.
std::vector<std::string> writeSmallFiles(const fsys::path& dir, int n);

class DriverFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wl-driver-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fsys::path c = base_ / "host" / "C";
        writeText(c / "Windows/System32/drivers/etc/hosts", "127.0.0.1 localhost\n");
        writeText(c / "Users/alice/NTUSER.DAT", "regf");
        writeText(base_ / "host" / "host.json", R"({"hostname": "DRVTEST"})");
        fsys::create_directories(base_ / "tmp");

        ASSERT_FALSE(simHost_.load((base_ / "host").string()));
        platform::host() = platform::systemHost();
        pathsafety::sysfs::useSystem();
        platform::commandLine() = {"wrackline", "-o", (base_ / "out").string()};
        const char* tmp = getenv("TMPDIR");
        savedTmp_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        setenv("TMPDIR", (base_ / "tmp").c_str(), 1);

        // The real subscription, watched: the clean-up must end it.
        signals::subscribe = [this](std::function<void(const std::string&)> deliver) {
            subscribed_++;
            auto stop = subscribe_.saved()(std::move(deliver));
            return std::function<void()>([this, stop] {
                unsubscribed_++;
                stop();
            });
        };

        definitions_ = {
            definition("Faulty", {pathSource("\\Users"), commandSource("faultprog"), pathSource("\\Windows")}),
            definition("Second", {pathSource("\\Windows\\System32")}),
        };
        config_.Artifacts = {"Faulty", "Second"};
    }

    void TearDown() override {
        resetLoggingForTest();
        if (savedTmp_)
            setenv("TMPDIR", savedTmp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ec;
        fsys::remove_all(base_, ec);
    }

    Outcome collect() {
        Outcome o;
        ::testing::internal::CaptureStdout();
        o.err = Collect(config_, definitions_, {}, o.run);
        o.console = ::testing::internal::GetCapturedStdout();
        o.log = readText(o.run.LogfilePath);
        if (fsys::exists(o.run.StorePath)) {
            o.zip = o.run.StorePath;
            std::string list;
            sevenZip({"l", "-slt", "-ba", o.zip}, list);
            std::istringstream in(list);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("Path = ", 0) == 0) o.entries.push_back(line.substr(7));
            }
            o.tested = sevenZip({"t", o.zip}, o.testOutput);
        }
        return o;
    }

    std::vector<std::string> leftoverWorkDirs() {
        std::vector<std::string> out;
        for (const auto& e : fsys::directory_iterator(base_ / "tmp")) {
            if (e.path().filename().string().rfind("wl", 0) == 0) out.push_back(e.path().string());
        }
        return out;
    }

    // Archive entries whose name matches re.
    static int count(const Outcome& o, const std::string& re) {
        std::regex r(re);
        int n = 0;
        for (const auto& e : o.entries) n += std::regex_match(e, r);
        return n;
    }

    // The records of one artifact that name a path.
    std::vector<std::string> directoryPaths(const Outcome& o, const std::string& artifact) {
        std::vector<std::string> paths;
        fsys::path dest = base_ / "x";
        std::string out;
        sevenZip({"x", "-y", "-o" + dest.string(), o.zip, "artifacts/" + artifact + "/*"}, out);
        if (!fsys::exists(dest / "artifacts" / artifact)) return paths;
        std::regex pathRe("\"path\":\"([^\"]*)\"");
        for (const auto& e : fsys::directory_iterator(dest / "artifacts" / artifact)) {
            std::string rec = readText(e.path());
            std::smatch m;
            if (std::regex_search(rec, m, pathRe)) paths.push_back(m[1]);
        }
        std::sort(paths.begin(), paths.end());
        fsys::remove_all(dest);
        return paths;
    }

    void expectCleanedUp(const Outcome& o) {
        EXPECT_EQ(leftoverWorkDirs(), std::vector<std::string>{});
        EXPECT_EQ(subscribed_, unsubscribed_) << "the signal watcher was not stopped";
        if (!o.zip.empty()) {
            EXPECT_EQ(o.tested, 0) << o.testOutput;
        }
    }

    // A host whose C:\Users\alice\small holds n small files, and a
    // selection of two artifacts: those files, then System32.
    void selectSmallFiles(int n) {
        writeSmallFiles(base_ / "host" / "C" / "Users" / "alice" / "small", n);
        sim::Host h;
        ASSERT_FALSE(sim::loadRoot((base_ / "host").string(), h));
        sim::setCurrent(std::move(h));
        A::Source files = pathSource("\\Users\\alice\\small\\*.bin");
        files.Type = std::string(A::File);
        definitions_ = {definition("Small", {files}), definition("Second", {pathSource("\\Windows\\System32")})};
        config_.Artifacts = {"Small", "Second"};
    }

    fsys::path base_;
    Configuration config_;
    std::vector<A::ArtifactDefinition> definitions_;
    int subscribed_ = 0, unsubscribed_ = 0;
    // The simulated host in force before comes back after TearDown.
    testhooks::SimHostScope simHost_;

private:
    template <class T>
    using Scoped = platform::ScopedOverride<T>;
    std::optional<std::string> savedTmp_;
    // The run's operations and what the collector installs come back after
    // TearDown.
    testhooks::CollectorHooksScope hooks_;
    Scoped<std::vector<std::string>> args_{platform::commandLine()};
    Scoped<platform::HostCalls> hostCalls_{platform::host()};
    Scoped<decltype(collectSource)> collectSource_{collectSource};
    Scoped<Collector::Operations> ops_{Collector::operations()};
    Scoped<platform::ServiceCalls> services_{platform::services()};
    Scoped<decltype(signals::subscribe)> subscribe_{signals::subscribe};
};

TEST_F(DriverFaultTest, EmptySelectionLeavesNoArchiveAndNoWorkDirectory) {
    config_.Artifacts = {"NoSuchArtifact"};
    Outcome o = collect();
    EXPECT_EQ(o.err.message(), "No artifacts selected in config");
    EXPECT_NE(o.log.find("Artifact Definition NoSuchArtifact not found"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find(": No artifacts selected in config\n"), std::string::npos) << o.log;
    EXPECT_NE(o.console.find("\nNo artifacts selected in config\n"), std::string::npos) << o.console;
    EXPECT_EQ(o.zip, "") << "an archive was created";
    EXPECT_EQ(subscribed_, 1);
    expectCleanedUp(o);
}

// A fault inside one artifact, either inside a source (the collector's own
// catcher) or between two sources (the artifact's catcher): the run goes on
// and ends well.
TEST_F(DriverFaultTest, OutputDirectoryThatCannotBeCreated) {
    // A read-only file system: the run ends with the creation's error, not
    // with the later failures to create the files in the missing folder.
    Outcome o;
    {
        platform::ScopedOverride mkdirAll(platform::host().mkdirAll);
        platform::host().mkdirAll = [](const std::string& p, uint32_t) {
            return pathError("mkdir", p, newError("read-only file system"));
        };
        o = collect();
    }
    std::string want = "could not create the output directory " + (base_ / "out").string() + ": mkdir " +
                       (base_ / "out").string() + ": read-only file system";
    EXPECT_EQ(o.err.message(), want);
    EXPECT_NE(o.console.find(want), std::string::npos) << o.console;
    EXPECT_EQ(o.console.find("no such file"), std::string::npos) << o.console;
    EXPECT_EQ(o.console.find("Could not open logfile"), std::string::npos) << o.console;
    EXPECT_TRUE(o.zip.empty());
    expectCleanedUp(o);
}

TEST_F(DriverFaultTest, FaultInsideAnArtifactDoesNotEndTheRun) {
    struct Case {
        const char* name;
        std::function<void(DriverFaultTest&)> inject;
        std::string logOnly;                   // in the log file, not on the console
        std::string logAndConsole;             // in both
        std::vector<std::string> faultyPaths;  // what the faulty artifact recorded
        bool faultyClosed;                     // its "Collected ... in" line
    };
    const std::vector<Case> cases = {
        {"inside a source",
         [](DriverFaultTest&) {
             Collector::operations().runCommandSource = [](Collector&, const std::string&,
                                                           const A::Source&) -> Process {
                 throw std::runtime_error("command runner broke");
             };
         },
         "Collection for Faulty failed (command runner broke)",
         "",
         {"C/Users", "C/Windows"},
         true},
        {"between two sources",
         [](DriverFaultTest&) {
             auto real = collectSource;
             collectSource = [real](Collector& c, const std::string& artifact, const A::Source& src) {
                 if (src.Type == A::Command) throw std::logic_error("broke between sources");
                 real(c, artifact, src);
             };
         },
         "",
         "A critical error occurred: broke between sources",
         {"C/Users"},
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TearDown();
        SetUp();
        tc.inject(*this);
        Outcome o = collect();
        EXPECT_FALSE(o.err) << o.err.message();
        if (!tc.logOnly.empty()) {
            EXPECT_NE(o.log.find(tc.logOnly), std::string::npos) << o.log;
            EXPECT_EQ(o.console.find(tc.logOnly), std::string::npos) << o.console;
        }
        if (!tc.logAndConsole.empty()) {
            EXPECT_NE(o.log.find(tc.logAndConsole), std::string::npos) << o.log;
            EXPECT_NE(o.console.find(tc.logAndConsole), std::string::npos) << o.console;
        }
        EXPECT_EQ(o.log.find("Collected Faulty in ") != std::string::npos, tc.faultyClosed) << o.log;
        EXPECT_NE(o.log.find("Collecting Second (2/2)"), std::string::npos);
        EXPECT_NE(o.log.find("Collected Second in "), std::string::npos);
        EXPECT_NE(o.console.find("Collection done. Archive entries: "), std::string::npos) << o.console;
        EXPECT_EQ(directoryPaths(o, "Faulty"), tc.faultyPaths);
        EXPECT_EQ(directoryPaths(o, "Second"), std::vector<std::string>{"C/Windows/System32"});
        EXPECT_EQ(count(o, "artifacts/Faulty/process--.*"), 0);
        EXPECT_EQ(count(o, "summary/sizes\\.json"), 1);
        EXPECT_EQ(count(o, "logs/.*"), 1);
        expectCleanedUp(o);
    }
}

// A fault outside the artifacts reaches the run's own catcher after the
// clean-up: the archive is closed with what it has, the log file is closed
// (the fault's line is on the console only), and the run is not reported
// as a success.
TEST_F(DriverFaultTest, FaultOutsideTheArtifactsClosesTheArchive) {
    struct Case {
        const char* name;
        std::function<void(DriverFaultTest&)> inject;
        std::string fault;
        bool collected;  // the artifacts were collected before the fault
    };
    const std::vector<Case> cases = {
        {"before collecting",
         [](DriverFaultTest&) {
             platform::host().executablePath = [](std::string&) -> Error {
                 throw std::runtime_error("no module name");
             };
         },
         "no module name", false},
        {"while writing the summaries",
         [](DriverFaultTest&) {
             auto real = platform::services().serverServiceQuery;
             auto calls = std::make_shared<int>(0);
             platform::services().serverServiceQuery = [real, calls]() {
                 // Not a std::exception: the service code's own catcher lets it pass.
                 if (++*calls > 1) throw 42;
                 return real();
             };
         },
         "unknown fault", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TearDown();
        SetUp();
        tc.inject(*this);
        Outcome o = collect();
        std::string line = "A critical error occurred: " + tc.fault;
        EXPECT_EQ(o.err.message(), line);
        EXPECT_NE(o.console.find(line + "\n"), std::string::npos) << o.console;
        EXPECT_EQ(o.log.find(line), std::string::npos) << "logged after the log file was closed";
        EXPECT_EQ(o.console.find("Collection done"), std::string::npos);
        ASSERT_NE(o.zip, "");
        EXPECT_EQ(count(o, "artifacts/_config/definitions\\.json"), 1);
        EXPECT_EQ(count(o, "summary/collector_environment\\.txt"), 1);
        EXPECT_EQ(count(o, "logs/.*"), 1) << "the archive was not closed with its log";
        EXPECT_EQ(count(o, "summary/sizes\\.json"), 0);
        EXPECT_EQ(directoryPaths(o, "Second").size(), tc.collected ? 1u : 0u);
        expectCleanedUp(o);
    }
}

// A 4 MiB file system mounted on dir for one scope (needs root).
class SmallDisk {
public:
    explicit SmallDisk(const fsys::path& dir) : dir_(dir.string()) {
        fsys::create_directories(dir);
        mounted_ = std::system(("mount -t tmpfs -o size=4m tmpfs '" + dir_ + "'").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) std::system(("umount '" + dir_ + "'").c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(DriverFaultTest, FullOutputDiskEndsTheRunWithAnIntactArchiveAndExitStatus1) {
    // The output folder is a 4 MiB file system; the files to copy are
    // larger than what is left once the archive has set space aside for
    // its end. The file that met the full disk says so in its record, the
    // collection stops, the archive is closed after its last complete entry
    // and 7-Zip accepts it; the run fails and does not claim to be done.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    fsys::path out = base_ / "out";
    SmallDisk disk(out);
    ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs " << out;
    std::string noise(3 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& ch : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ch = char(x >> 56);
    }
    fsys::path c = base_ / "host" / "C";
    writeText(c / "Users/alice/big1.bin", noise);
    std::reverse(noise.begin(), noise.end());
    writeText(c / "Users/alice/big2.bin", noise);
    ASSERT_FALSE(simHost_.load((base_ / "host").string()));
    A::Source files = pathSource("\\Users\\alice\\big*");
    files.Type = std::string(A::File);
    definitions_ = {definition("Big", {files}), definition("Second", {pathSource("\\Windows\\System32")})};
    config_.Artifacts = {"Big", "Second"};

    Outcome o = collect();
    EXPECT_TRUE(o.err);
    EXPECT_EQ(o.console.find("Collection done"), std::string::npos) << o.console;
    EXPECT_NE(o.console.find("writing the archive failed"), std::string::npos) << o.console;
    ASSERT_FALSE(o.zip.empty());
    EXPECT_EQ(o.tested, 0) << o.testOutput;
    EXPECT_EQ(o.testOutput.find("Headers Error"), std::string::npos) << o.testOutput;
    EXPECT_EQ(count(o, "artifacts/_config/.*"), 2);
    EXPECT_EQ(count(o, "artifacts/Second/.*"), 0) << "the collection went on after the failure";
    // The records of the two files: the first met the full disk, the second
    // was refused; neither claims a copy.
    fsys::path dest = base_ / "x";
    std::string ignored;
    sevenZip({"x", "-y", "-o" + dest.string(), o.zip, "artifacts/Big/*"}, ignored);
    int failed = 0;
    if (fsys::exists(dest / "artifacts" / "Big")) {
        for (const auto& e : fsys::directory_iterator(dest / "artifacts" / "Big")) {
            std::string rec = readText(e.path());
            if (rec.find("big") == std::string::npos) continue;
            EXPECT_NE(rec.find("writing the archive failed"), std::string::npos) << rec;
            EXPECT_EQ(rec.find("\"export_path\":\"files"), std::string::npos) << rec;
            failed++;
        }
    }
    EXPECT_EQ(failed, 2);
    for (const auto& e : fsys::directory_iterator(out))
        EXPECT_EQ(e.path().extension(), e.path().extension() == ".log" ? ".log" : ".zip") << e.path();
    expectCleanedUp(o);
}

// Many small files (incompressible, so that the archive grows as they
// do): each file's entry is followed by its record, which is deflated and
// encrypted while the next file is read.
std::vector<std::string> writeSmallFiles(const fsys::path& dir, int n) {
    std::vector<std::string> names;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < n; i++) {
        std::string data(size_t(1000 + (i * 37) % 3000), '\0');
        for (char& ch : data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            ch = char(x >> 56);
        }
        std::string name = "f" + std::to_string(i) + ".bin";
        writeText(dir / name, data);
        names.push_back(name);
    }
    return names;
}

struct FileRecord {
    std::string name, exportPath, text;
};

// The records of one artifact that copied (or tried to copy) a file.
std::vector<FileRecord> fileRecords(const fsys::path& base, const Outcome& o, const std::string& artifact) {
    std::vector<FileRecord> out;
    fsys::path dest = base / "records";
    std::string ignored;
    sevenZip({"x", "-y", "-o" + dest.string(), o.zip, "artifacts/" + artifact + "/*"}, ignored);
    if (!fsys::exists(dest / "artifacts" / artifact)) return out;
    std::regex exportRe("\"export_path\":\"([^\"]*)\"");
    for (const auto& e : fsys::directory_iterator(dest / "artifacts" / artifact)) {
        FileRecord r;
        r.name = "artifacts/" + artifact + "/" + e.path().filename().string();
        r.text = readText(e.path());
        std::smatch m;
        if (std::regex_search(r.text, m, exportRe)) r.exportPath = m[1];
        out.push_back(r);
    }
    fsys::remove_all(dest);
    return out;
}

// Where each entry stands in the archive.
std::map<std::string, size_t> entryOrder(const Outcome& o) {
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < o.entries.size(); i++) at.emplace(o.entries[i], i);
    return at;
}

TEST_F(DriverFaultTest, FullOutputDiskAmongManySmallFilesNamesTheFileThatMetIt) {
    // The disk fills up while small files and their records stream into the
    // archive: every record that names an entry finds it, before the
    // record; the file that met the failure and those refused after it name
    // none and say why; 7-Zip accepts the archive.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    fsys::path out = base_ / "out";
    SmallDisk disk(out);
    ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs " << out;
    ASSERT_NO_FATAL_FAILURE(selectSmallFiles(2500));

    Outcome o = collect();
    EXPECT_TRUE(o.err);
    EXPECT_NE(o.console.find("writing the archive failed"), std::string::npos) << o.console;
    ASSERT_FALSE(o.zip.empty());
    EXPECT_EQ(o.tested, 0) << o.testOutput;
    EXPECT_EQ(count(o, "artifacts/Second/.*"), 0) << "the collection went on after the failure";
    auto at = entryOrder(o);
    int copied = 0, metFailure = 0, refused = 0;
    for (const FileRecord& r : fileRecords(base_, o, "Small")) {
        if (!r.exportPath.empty()) {
            copied++;
            ASSERT_TRUE(at.count(r.exportPath)) << r.text;
            EXPECT_LT(at[r.exportPath], at[r.name]) << "the entry comes before its record: " << r.text;
            EXPECT_EQ(r.text.find("writing the archive failed"), std::string::npos) << r.text;
        } else if (r.text.find("copy failed") != std::string::npos) {
            metFailure++;
            EXPECT_NE(r.text.find("writing the archive failed"), std::string::npos) << r.text;
        } else {
            refused++;
            EXPECT_NE(r.text.find("error storing file"), std::string::npos) << r.text;
        }
    }
    EXPECT_GT(copied, 100);
    EXPECT_LE(metFailure, 1) << "only the file being copied meets the failure";
    EXPECT_EQ(count(o, "files/.*"), copied) << "an entry without its record";
    expectCleanedUp(o);
}

TEST_F(DriverFaultTest, InterruptionAmongManySmallFilesClosesTheArchiveWithEveryEntry) {
    // The interruption arrives while records are still being deflated and
    // encrypted: the run ends normally, and every record, and every entry a
    // record names, is in the archive, the entry before its record.
    ASSERT_NO_FATAL_FAILURE(selectSmallFiles(600));
    resetInterruptForTest();
    int made = 0;
    auto create = Collector::operations().createFile;
    Collector::operations().createFile = [&](Collector& c, const std::string& artifact, bool copy,
                                             const std::string& path, std::optional<File>& out) {
        if (++made == 200) Interrupt();
        return create(c, artifact, copy, path, out);
    };

    Outcome o = collect();
    resetInterruptForTest();
    EXPECT_TRUE(o.err.is(errInterrupted)) << o.err.message();
    ASSERT_FALSE(o.zip.empty());
    EXPECT_EQ(o.tested, 0) << o.testOutput;
    auto at = entryOrder(o);
    std::vector<FileRecord> records = fileRecords(base_, o, "Small");
    EXPECT_EQ(records.size(), 200u) << "the file being collected at the interruption gets its record";
    int copied = 0;
    for (const FileRecord& r : records) {
        if (r.exportPath.empty()) continue;
        copied++;
        ASSERT_TRUE(at.count(r.exportPath)) << r.text;
        EXPECT_LT(at[r.exportPath], at[r.name]) << r.text;
    }
    EXPECT_GE(copied, 199);
    EXPECT_EQ(count(o, "files/.*"), copied);
    EXPECT_EQ(count(o, "artifacts/Second/.*"), 0);
    expectCleanedUp(o);
}

#else

TEST(DriverFaultTest, NeedsTheSimulatedHost) {
    GTEST_SKIP() << "the driver's fault runs use the simulated host of the Linux build";
}

#endif

}  // namespace
}  // namespace wl
