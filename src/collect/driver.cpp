// Tested by tests/collect/driver_test.cpp.
#include "collect/driver.h"

#include <chrono>
#include <functional>
#include <memory>

#include "artifacts/select.h"
#include "collect/interrupt.h"
#include "collect/log.h"
#include "collect/signals.h"
#include "collect/sizes.h"
#include "collect/version.h"
#include "collector/commands/cim.h"
#include "collector/pathsafety/cloud.h"
#include "collector/collector.h"
#include "collector/drives/drives.h"
#include "collector/commands/serverservice.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/host.h"
#include "platform/osfile.h"
#include "store/store.h"

namespace wl {

// Runs one collection from set-up to the closed archive. Collect prepares the log, work directory,
// selection and archive in turn, and registers clean-up operations as it goes, so that early
// returns and faults undo the finished steps. collectArtifacts then passes the selected
// definitions one by one to the Collector, and closeCollection writes the summaries and closes the
// archive. The store is shared by the collected data, the summaries and the logger, so the logger
// is detached before the store closes.
const Error ErrNotAdmin = newError("administrator / root rights are required");
// This error and errArchiveFailed mark runs that stopped early but still get their summaries and a
// regular close; Collect recognises them with is(), also when wrapped with a message.
const Error errInterrupted =
    newError("collection interrupted by a signal; the archive was closed with what was collected so far");
const Error errArchiveFailed = newError(
    "writing the archive failed; the collection stopped and the archive was closed after its last complete entry");

namespace A = artifacts;
using store::NewSimpleStore;
using store::ZipStore;

// A replaceable function object: collectArtifact calls the collector through it, so another
// function can be put in its place without changing the loop.
std::function<void(Collector&, const std::string&, const A::Source&)> collectSource =
    [](Collector& c, const std::string& artifact, const A::Source& src) { c.Collect(artifact, src); };

namespace {

const char* const kNoYara = "this build has no YARA engine";

// Clean-up operations, run in reverse order of registration on every way
// out of a run.
class Cleanup {
public:
    void add(std::function<void()> f) { list_.push_back(std::move(f)); }
    void run() {
        while (!list_.empty()) {
            // The operation leaves the list before it is called, so it runs once even if it
            // throws. Exceptions are swallowed because run() is also called from the destructor,
            // where an escaping one would end the program, and because the remaining operations
            // must still run.
            auto f = std::move(list_.back());
            list_.pop_back();
            try {
                f();
            } catch (...) {}
        }
    }
    ~Cleanup() { run(); }

private:
    std::vector<std::function<void()>> list_;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string absoluteDir(const std::string& path) {
    std::string dir = path;
    size_t s = dir.find_last_of("/\\");
    dir = s == std::string::npos ? std::string() : dir.substr(0, s);
    std::string wd;
    if (dir.empty() || (dir[0] != '/' && !(dir.size() > 1 && dir[1] == ':'))) {
        if (!platform::host().getwd(wd)) dir = dir.empty() ? wd : paths::joinOS(wd, dir);
    }
    return dir;
}

// The archive file and the store over it; closing closes the store first and
// the file second and reports the store's error first.
struct Archive {
    std::unique_ptr<OSFile> file;
    std::unique_ptr<ZipStore> store;
    Error close() {
        // Both closes run whatever the first one returns, so a store error does not leave the file
        // open.
        Error storeErr = store->Close();
        Error fileErr = file->close();
        return storeErr ? storeErr : fileErr;
    }
};

// Opens the archive and records what this run was asked to do before anything is collected. On
// failure nothing is left open for the caller: Collect sets storeOpen after success, so its
// clean-up would not close an archive that failed here.
Error createStore(const std::string& path, const Configuration& config,
                  const std::vector<A::ArtifactDefinition>& selection, Archive& out) {
    if (Error err = OSFile::open(path, OSFile::Mode::CreateTruncate, 0600, out.file)) return err;
    out.store = NewSimpleStore(*out.file);
    Error err = out.store->InsertStruct("_config", "definitions", A::toJson(selection));
    if (!err) {
        // An empty name list is stored as null, not as an empty array; it means that no names were
        // configured and the definitions were taken unfiltered.
        OrderedJson names = config.Artifacts.empty() ? OrderedJson(nullptr) : OrderedJson(config.Artifacts);
        err = out.store->InsertStruct("_config", "artifacts", names);
    }
    if (err) {
        out.close();
        return err;
    }
    return {};
}

// Faults are caught per artifact: an exception in one source skips the remaining sources of that
// definition, and the loop in collectArtifacts goes on with the next one. The index is shown from
// one, so i = 0 of 12 prints (1/12).
void collectArtifact(Collector& c, const A::ArtifactDefinition& def, size_t i, size_t n) {
    try {
        auto start = std::chrono::steady_clock::now();
        logPrint(sprintf("Collecting %s (%d/%d)", def.Name, i + 1, n));
        for (const auto& src : def.Sources) collectSource(c, def.Name, src);
        logf("Collected %s in %.1f seconds\n", def.Name, secondsSince(start));
    } catch (const std::exception& e) {
        logPrint(std::string("A critical error occurred: ") + e.what());
    } catch (...) {
        logPrint("A critical error occurred: unknown fault");
    }
}

Error collectArtifacts(SizeTracker& tracker, const ZipStore& store, const std::string& workDir,
                       const std::vector<A::ArtifactDefinition>& all,
                       const std::vector<A::ArtifactDefinition>& selected) {
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Collector> c;
    if (Error err = collector::NewCollector(&tracker, workDir, all, c))
        return errorf("Collector creation failed: %v", err);
    for (size_t i = 0; i < selected.size(); ++i) {
        if (Interrupted()) return errInterrupted;
        // A failed disk takes no more: the archive keeps what it has.
        if (store.Failure()) return wrap(errArchiveFailed, store.Failure().message());
        tracker.setCurrent(selected[i].Name);
        collectArtifact(*c, selected[i], i, selected.size());
    }
    if (Interrupted()) return errInterrupted;
    if (store.Failure()) return wrap(errArchiveFailed, store.Failure().message());
    logf("Collected artifacts in %.1f seconds\n", secondsSince(start));
    return {};
}

// The closed archive's SHA-256 and size, on the console and in the log file
// (never in the archive, which is closed by now), for the responder to note
// at the scene.
void logArchiveDigest(const std::string& path) {
    std::string digest;
    int64_t size = 0;
    // A failed digest is just logged; the archive is already closed and the result of the run does
    // not change.
    if (Error err = hashFile(path, digest, size)) {
        logPrint(sprintf("Archive %s: SHA-256 not computed: %v", path, err));
        return;
    }
    logPrint(sprintf("Archive %s: SHA-256 %s, %d bytes", path, digest, size));
}

// storeOpen is cleared right before the archive is closed: a fault while the
// summaries are written still leaves the closing to the clean-up, and a
// failed close is not followed by a second one.
Error closeCollection(ZipStore& store, SizeTracker& tracker, const Error& result, Archive& archive, bool& storeOpen) {
    commands::RecordServerServiceEnd();
    Report service;
    service.present = commands::ServerServiceReport(service.bytes);
    writeReport(store, "summary/server_service.json", service, "server service summary: ");
    Report cim;
    cim.present = commands::CIMReport(cim.bytes);
    writeReport(store, "summary/cim.json", cim, "cim summary: ");
    Report drives;
    drives.present = drives::DrivesReport(drives.bytes);
    writeReport(store, "summary/drives.json", drives, "drives summary: ");
    writeSizeSummary(store, tracker);
    if (result) logPrint(result.message());
    resetLogger();
    storeOpen = false;
    if (Error err = archive.close()) {
        std::string msg = sprintf("Close Store failed: %s", err);
        logPrint(msg);
        return newError(msg);
    }
    logArchiveDigest(archive.file->path());
    return result;
}

}  // namespace

Error enforceAdmin(bool enforce) {
    if (!enforce) return {};
    if (Error err = platform::host().openPhysicalDrive0()) {
        logf("Need to be windows admin");
        return err;
    }
    return {};
}

Error filterArtifacts(const Configuration& config, const std::vector<A::ArtifactDefinition>& definitions,
                      std::vector<A::ArtifactDefinition>& out) {
    // Without configured names the definitions are taken as they are, and FilterName's system
    // filter is not applied. Names that lead to nothing give an empty selection, which is an error
    // rather than an empty archive.
    out = config.Artifacts.empty() ? definitions : A::FilterName(config.Artifacts, definitions);
    if (out.empty()) return newError("No artifacts selected in config");
    return {};
}

Error unpack(const std::map<std::string, std::string>& files, std::string& workDir) {
    if (Error err = makeTempDir("wl", workDir)) return err;
    for (const auto& [rel, data] : files) {
        std::string path = workDir;
        // Keys use "/" whatever the system, so they are joined part by part: "a/b.txt" becomes
        // b.txt in directory a of the work directory, and a is created first.
        for (const auto& part : paths::split(rel, '/')) path = paths::joinOS(path, part);
        std::string parent = path.substr(0, path.find_last_of("/\\"));
        if (Error err = mkdirAll(parent, 0700)) return err;
        std::unique_ptr<OSFile> f;
        if (Error err = OSFile::open(path, OSFile::Mode::CreateTruncate, 0644, f)) return err;
        Error err = f->write(data);
        // Closed even after a failed write; the write error is then the one returned, as it came
        // first.
        Error cerr = f->close();
        if (err || cerr) return err ? err : cerr;
        logf("Unpacking %s", path);
    }
    return {};
}

Error Collect(const Configuration& config, const std::vector<A::ArtifactDefinition>& definitions,
              const std::map<std::string, std::string>& files, Run& run) {
    Error result;
    std::string fault;
    try {
        // Declared before the clean-up list, whose operations use them.
        Archive archive;
        bool storeOpen = false;
        Cleanup cleanup;
        auto startTime = platform::host().now();
        ExecutableFactsAhead exeFacts;
        auto environment = platform::host().environment();
        run = NewRun(config);
        // Without its directory neither file can be created: the reason is
        // the creation's error, not the later "no such file".
        if (run.OutputDirError) {
            logPrint(run.OutputDirError.message());
            return run.OutputDirError;
        }

        setupLogging(run.LogfilePath);
        cleanup.add([] { closeLogging(); });
        std::string banner = versionLogLine();
        logPrint(banner);
        logPrint("Start to collect forensic artifacts. This might take a while.");

        cleanup.add(pathsafety::NoCloudRecall());

        std::string workDir;
        if (Error err = unpack(files, workDir)) {
            logPrint(err.message());
            return err;
        }
        cleanup.add([workDir] { removeAll(workDir); });

        interruptFunc = [] { Interrupt(); };
        auto stopWatching = watchSignals([workDir] { removeAll(workDir); });
        cleanup.add(stopWatching);

        if (Error err = enforceAdmin(!config.User)) {
            logPrint(err.message());
            return ErrNotAdmin;
        }

        std::vector<A::ArtifactDefinition> selection;
        if (Error err = filterArtifacts(config, definitions, selection)) {
            logPrint(err.message());
            return err;
        }

        if (Error err = createStore(run.StorePath, config, selection, archive)) {
            logPrint(err.message());
            return err;
        }
        storeOpen = true;
        cleanup.add([&storeOpen, &archive] {
            if (!storeOpen) return;
            resetLogger();
            if (Error err = archive.close()) logPrint(sprintf("Close Store failed: %s", err));
        });

        ZipStore& store = *archive.store;
        addLogger(&store);
        logTo(store, banner);
        writeEnvironment(store, environment);
        writeVersion(store, startTime, exeFacts.get());
        commands::RecordServerServiceStart();

        logPrint(std::string("hunt scanning disabled in this build: ") + kNoYara);
        logPrint(std::string("process memory scanning (PROCESS_MEMSCAN) disabled in this build: ") + kNoYara);

        SizeTracker tracker(&store);
        std::string exe;
        if (platform::host().executablePath(exe)) exe.clear();
        drives::SetOwnPaths(absoluteDir(run.StorePath), exe, workDir);
        result = collectArtifacts(tracker, store, workDir, definitions, selection);
        if (result && !result.is(errInterrupted) && !result.is(errArchiveFailed)) {
            logPrint(result.message());
            return result;
        }

        if (Error err = closeCollection(store, tracker, result, archive, storeOpen)) {
            result = err;
            return result;
        }
        logPrint(sprintf("Collection done. Archive entries: %d (%s)", store.Entries(), store.EntryCounts()));
        return {};
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown fault";
    }
    // The clean-up list has run: the log file is closed, only the console
    // shows this line. C++ gives no portable stack trace of the fault.
    logPrint("A critical error occurred: " + fault);
    // A run broken by a fault is not a complete run.
    return result ? result : newError("A critical error occurred: " + fault);
}

}  // namespace wl
