// Tested by tests/collect/driver_test.cpp, tests/collector/collector_test.cpp and
// tests/collector/oddhosts_sim_test.cpp.
#include "collector/collector.h"

#include <algorithm>
#include <exception>

#include "artifacts/expand.h"
#include "artifacts/select.h"
#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/commands/cim.h"
#include "collector/commands/command_source.h"
#include "collector/commands/wmi.h"
#include "collector/files/examiner.h"
#include "collector/pathsafety/nofollow.h"
#include "collector/pathsafety/sourcefs.h"
#include "common/format.h"
#include "common/paths.h"
#include "doublestar/doublestar.h"
#include "platform/host.h"
#include "platform/processors.h"

namespace wl::collector {

namespace A = artifacts;

// Runs artifact sources and stores what they yield. Collect() picks a method by source type; that
// method expands the source's parameters, does the work and inserts the records. Expansion takes
// this collector as its resolver, so it can come back into Resolve(), which runs the sources that
// provide the parameter through the same collect methods and reads their stored output back with
// resolveFrom(). Values and errors found this way are cached for the collector's lifetime. The
// collect methods share files_, whose settings belong to one source at a time, and current_, which
// names the artifact for the glob callbacks.
const char* const RegistryFS::kName = "Registry FS";
const Error ErrRegistryOnlyWindows = newError("registry only supported on Windows");

// Fails for any name and leaves the output untouched; the error carries the name, as stat's does.
Error RegistryFS::open(const std::string& name, std::unique_ptr<fs::File>&) {
    return pathError("open", name, ErrRegistryOnlyWindows);
}
Error RegistryFS::stat(const std::string& name, fs::FileInfo&) {
    return pathError("stat", name, ErrRegistryOnlyWindows);
}

// Turns a path with leading slashes into the relative form used by the file system layer:
// \"/C/Windows\" becomes \"C/Windows\", and both \"/\" and an empty path become \".\".
std::string fsPath(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) return ".";
    return std::string(p);
}

namespace {

Collector::Operations defaultOperations() {
    Collector::Operations ops;
    ops.createFile = [](Collector& c, const std::string& artifact, bool copy, const std::string& path,
                        std::optional<File>& out) { return files::createFile(c.files(), artifact, copy, path, out); };
    ops.runCommandSource = [](Collector& c, const std::string& artifact, const Source& s) {
        commands::CommandContext ctx{c.store(), c.tempDir()};
        commands::CommandSource cs{s.Attributes.Cmd, s.Attributes.Args, s.Attributes.Stdin, s.Attributes.Timeout,
                                   s.Attributes.CIM};
        return commands::runCommandSource(ctx, artifact, cs);
    };
    ops.createWMI = [](const std::string& artifact, const std::string& query, const std::string& ns) {
        return commands::createWMI(artifact, query, ns);
    };
    commands::installCIMGate();
    return ops;
}

}  // namespace

// One table for all collectors, returned by writable reference so that single operations can be
// replaced. An entry may also be empty, which is why the collect methods test it before the call
// and log that the source type is not available.
Collector::Operations& Collector::operations() {
    static Operations ops = defaultOperations();
    return ops;
}

namespace {

// Used both when the provider map is filled and when a parameter is looked up, so
// \"environ_systemroot\" and \"systemroot\" meet under one key.
std::string stripEnviron(std::string key) {
    if (key.rfind("environ_", 0) == 0) key = key.substr(8);
    return key;
}

std::string lower(std::string s) { return paths::lowerASCII(s); }

std::string bracketList(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i];
    }
    return out + "]";
}

// True for an empty string as well; Resolve uses it to drop values that would expand to nothing
// useful.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

}  // namespace

Collector::Collector(Store* store, std::string tempDir, const std::vector<ArtifactDefinition>& definitions, Parts parts)
    : sourceFS_(std::move(parts.sourceFS)),
      store_(store),
      tempDir_(std::move(tempDir)),
      prefixes_(std::move(parts.prefixes)),
      ntfsDataDrives_(std::move(parts.ntfsDataDrives)),
      windowsDirectory_(std::move(parts.windowsDirectory)) {
    files_.store = store_;
    files_.fsys = sourceFS_.get();
    // A new run probes WMI access again.
    commands::resetCIM();
    if (std::string h; platform::host().hostName && !platform::host().hostName(h)) files_.host = h;
    // Without the canonical-path code, copies are keyed by their paths.
    files_.copyKeys = files::foldedCopyKeys(nullptr);
    for (const auto& def : A::FilterOS(definitions)) {
        for (const auto& src : def.Sources) {
            for (const auto& p : src.Provides) providesMap_[stripEnviron(p.Key)].push_back(src);
        }
    }
}

void Collector::Collect(const std::string& artifactName, const Source& source) {
    // The folders this source's walk reaches are opened once each, and the
    // names in them relative to them.
    pathsafety::JudgedFolderScope judgedFolders;
    try {
        current_ = artifactName;
        Error err;
        const std::string& t = source.Type;
        if (t == A::ArtifactGroup) {
            logf("Artifact groups are not collected directly");
        } else if (t == A::Command) {
            std::optional<Process> p;
            err = collectCommand(artifactName, source, p);
        } else if (t == A::Directory) {
            err = collectExpanded(artifactName, source, false, "directory", nullptr);
        } else if (t == A::File) {
            err = collectExpanded(artifactName, source, true, "FILE", nullptr);
        } else if (t == A::HomeScan) {
            logf("HOME_SCAN (%s) is disabled in this build", artifactName);
        } else if (t == A::Path) {
            std::vector<Directory> dirs;
            err = collectPath(artifactName, source, dirs);
        } else if (t == A::MemScan) {
            logf("PROCESS_MEMSCAN (%s) is not available in this build", artifactName);
        } else if (t == A::RegistryKey) {
            std::vector<RegistryKey> keys;
            err = collectRegistryKey(artifactName, source, keys);
        } else if (t == A::RegistryValue) {
            std::vector<RegistryKey> keys;
            err = collectRegistryValue(artifactName, source, keys);
        } else if (t == A::VSSFile) {
            logf("VSS_FILE (%s) is disabled in this build", artifactName);
        } else if (t == A::Wmi) {
            std::optional<Process> p;
            err = collectWMI(artifactName, source, p);
        } else {
            logf("Unknown artifact source %s %v", t, jsonCompact(A::toJson(source)));
        }
        if (err) logf("could not collect %s: %v", artifactName, err);
    } catch (const std::exception& e) {
        logf("Collection for %s failed (%s)", artifactName, e.what());
    } catch (...) {
        logf("Collection for %s failed (%s)", artifactName, "unknown fault");
    }
}

// Sets out only after the record has been stored. A source without a command, or a missing
// operation, returns no error and leaves out empty, which resolveFrom has to allow for.
Error Collector::collectCommand(const std::string& artifact, const Source& src, std::optional<Process>& out) {
    Source expanded = A::ExpandSource(src, *this);
    if (expanded.Attributes.Cmd.empty()) {
        logf("No collection for %s", artifact);
        return {};
    }
    auto& ops = operations();
    if (!ops.runCommandSource) {
        logf("COMMAND (%s) is not available in this build", artifact);
        return {};
    }
    Process p = ops.runCommandSource(*this, artifact, expanded);
    // Has to come before the record is turned into JSON below; a label put on the process later
    // would not reach the store.
    if (!src.Attributes.Secret.empty() && ops.labelSecretOutput) ops.labelSecretOutput(p, src);
    if (Error err = store_->InsertStruct(p.Artifact, p.ID, p.toJSON()))
        return errorf("could not insert struct: %v", err);
    out = std::move(p);
    return {};
}

Error Collector::collectWMI(const std::string& artifact, const Source& src, std::optional<Process>& out) {
    Source expanded = A::ExpandSource(src, *this);
    if (expanded.Attributes.Query.empty()) {
        logf("No collection for %s", artifact);
        return {};
    }
    logf("Collect WMI %s", expanded.Attributes.Query);
    auto& ops = operations();
    if (!ops.createWMI) {
        logf("WMI (%s) is not available in this build", artifact);
        return {};
    }
    // The source's base object is passed as the WMI namespace.
    Process p = ops.createWMI(artifact, expanded.Attributes.Query, expanded.Attributes.BaseObject);
    if (Error err = store_->InsertStruct(p.Artifact, p.ID, p.toJSON()))
        return errorf("could not insert struct: %v", err);
    out = std::move(p);
    return {};
}

Error Collector::collectFile(const std::string& artifact, const Source& src, std::vector<File>& out) {
    return collectExpanded(artifact, src, true, "FILE", &out);
}

Error Collector::collectDirectory(const std::string& artifact, const Source& src, std::vector<File>& out) {
    return collectExpanded(artifact, src, false, "directory", &out);
}

Error Collector::collectExpanded(const std::string& artifact, const Source& src, bool copy, const std::string& kind,
                                 std::vector<File>* out) {
    std::vector<A::PathAlias> aliases;
    // The real paths the expansion asks are kept for the files' copy keys.
    expansionReals_.clear();
    keepReals_ = copy;
    Source expanded;
    {
        struct StopKeeping {
            bool& keep;
            ~StopKeeping() { keep = false; }
        } stop{keepReals_};
        expanded = A::ExpandSourceAliases(src, *this, aliases);
    }
    // The source's size caps and skip_copied setting hold while its files
    // are collected; the cap's record is written when the source is done,
    // also after a fault.
    struct SourceSettings {
        files::FileContext& ctx;
        const std::string& artifact;
        bool copy;
        std::map<std::string, std::string>& reals;
        ~SourceSettings() {
            reals.clear();
            ctx.skipCopied = false;
            ctx.aliases.clear();
            if (!copy) return;
            try {
                files::endSizeCap(ctx, artifact);
            } catch (...) {
                ctx.capping.reset();
            }
        }
    } reset{files_, artifact, copy, expansionReals_};
    // Each dropped alias is told on the record of the path that was kept.
    for (const auto& a : aliases) files_.aliases[fsPath(a.Of)].push_back(fsPath(a.Path));
    if (copy) {
        files_.capping = files::newSizeCap(expanded.Attributes);
        files_.skipCopied = src.Attributes.SkipCopied;
    }
    return collectFiles(artifact, expanded, copy, kind, out);
}

Error Collector::collectFiles(const std::string& artifact, const Source& expanded, bool copy, const std::string& kind,
                              std::vector<File>* out) {
    const auto& paths = expanded.Attributes.Paths;
    if (paths.empty()) {
        logf("No collection for %s", artifact);
        return {};
    }
    if (copy && expanded.Attributes.MaxTotal.bytes > 0) {
        // Newest first, so that a total cap withholds the oldest files.
        std::vector<std::optional<File>> slots;
        Error err = collectNewestFirst(files_, artifact, expanded, kind, slots);
        if (out)
            for (auto& f : slots)
                if (f) out->push_back(std::move(*f));
        return err;
    }
    auto& ops = operations();
    if (!ops.createFile) {
        logf("%s (%s) is not available in this build", expanded.Type, artifact);
        return {};
    }
    size_t n = paths.size();
    // A long source's paths are examined ahead on helper threads where the
    // processors allow; else the next path is examined while a copy is
    // packed (read only; each path is taken by its own turn).
    std::optional<files::Examiner> examiner;
    if (unsigned threads = files::examinerThreadsFor(files_.examinerThreads, n, platform::processorCount())) {
        std::vector<std::string> sourcePaths;
        sourcePaths.reserve(n);
        for (const auto& p : paths) sourcePaths.push_back(fsPath(p));
        examiner.emplace(files_, artifact, copy, std::move(sourcePaths), threads,
                         files_.capping ? files_.capping->maxSize : 0);
    }
    // A copy's record is completed once the store answers for its entry,
    // which it packs meanwhile: after the next path's copy has begun (or
    // sooner, when that path's collection depends on it). Records keep the
    // paths' order; a record comes after the next copy's entry.
    auto keep = [&](File& f) -> Error {
        if (Error err = store_->InsertStruct(f.Artifact, f.ID, f.toJSON()))
            return errorf("could not insert struct: %v", err);
        if (out) out->push_back(std::move(f));
        return {};
    };
    Error settleErr;
    std::function<Error()> settle = [&]() -> Error {
        if (!files_.pending) return {};
        std::shared_ptr<files::PendingCopy> p = std::move(files_.pending);
        File f = files::settleCopy(files_, *p);
        return keep(f);
    };
    files_.deferCopies = collector::asDeferredFinisher(store_) != nullptr;
    files_.settlePending = [&] {
        if (Error err = settle(); err && !settleErr) settleErr = err;
    };
    struct EndTurns {
        files::FileContext& ctx;
        const std::function<Error()>& settle;
        ~EndTurns() {
            ctx.examinedAhead.reset();
            ctx.taken.reset();
            // Left pending only when a fault ends the source: its record
            // is still stored where the store takes it.
            if (ctx.pending) {
                std::string path = ctx.pending->path;
                try {
                    if (Error err = settle()) logf("%s: the record of this copy could not be stored: %v", path, err);
                } catch (const std::exception& e) {
                    logf("%s: the record of this copy could not be stored: %s", path, e.what());
                }
            }
            ctx.pending.reset();
            ctx.handedOver.reset();
            ctx.deferCopies = false;
            ctx.settlePending = nullptr;
        }
    } endTurns{files_, settle};
    for (size_t i = 0; i < n; ++i) {
        if (Interrupted()) {
            logf("%s %s: interrupted, %d of %d not collected", expanded.Type, artifact, n - i, n);
            break;
        }
        logf("Collect %s %s", kind, paths[i]);
        std::optional<File> f;
        if (examiner) {
            files_.examinedAhead = examiner->take(i);
        } else if (i + 1 < n) {
            files_.whileStoring = [this, &artifact, copy, next = fsPath(paths[i + 1])] {
                files::SourceStat st = files::statSource(files_, artifact, copy, next);
                files_.examinedAhead = std::make_shared<files::ExaminedAhead>(artifact, copy, next, std::move(st));
            };
        }
        Error createErr = ops.createFile(*this, artifact, copy, fsPath(paths[i]), f);
        files_.whileStoring = nullptr;
        // A file opened ahead and not copied is closed with its turn.
        files_.taken.reset();
        if (examiner) files_.examinedAhead.reset();
        std::shared_ptr<files::PendingCopy> handed = std::move(files_.handedOver);
        if (settleErr) return settleErr;
        if (Error err = createErr) {
            logf("could not collect %s: %v", paths[i], err);
            continue;
        }
        if (!f && !handed) continue;
        if (Error err = settle()) return err;
        files_.pending = std::move(handed);
        if (!f) continue;
        if (Error err = keep(*f)) return err;
    }
    return settle();
}

// Records the expanded paths as they are; this method does not look at the disk. Records inserted
// before a failure stay in out.
Error Collector::collectPath(const std::string& artifact, const Source& src, std::vector<Directory>& out) {
    Source expanded = A::ExpandSource(src, *this);
    if (expanded.Attributes.Paths.empty()) {
        logf("No collection for %s", artifact);
        return {};
    }
    for (const auto& p : expanded.Attributes.Paths) {
        logf("Collect Path %s", p);
        Directory d = NewDirectory();
        d.Artifact = artifact;
        d.Path = fsPath(p);
        if (Error err = store_->InsertStruct(d.Artifact, d.ID, d.toJSON()))
            return errorf("could not insert struct: %v", err);
        out.push_back(std::move(d));
    }
    return {};
}

Error Collector::collectRegistryKey(const std::string& artifact, const Source& src, std::vector<RegistryKey>& out) {
    // Expansion still takes place, so the parameters in the keys are resolved and their providers
    // may run. As out stays empty, a provider of this type adds no values, and Resolve goes on to
    // the next one.
    Source expanded = A::ExpandSource(src, *this);
    if (expanded.Attributes.Keys.empty()) logf("No collection for %s", artifact);
    // No registry is read: the registry view finds no key.
    return {};
}

Error Collector::collectRegistryValue(const std::string& artifact, const Source& src, std::vector<RegistryKey>& out) {
    Source expanded = A::ExpandSource(src, *this);
    if (expanded.Attributes.KeyValuePairs.empty()) logf("No collection for %s", artifact);
    return {};
}

bool Collector::ContentWithheld(const std::string& path) {
    std::string p = fsPath(path);
    if (files::filePathOps.linkRefusal && !files::filePathOps.linkRefusal(p).empty()) return true;
    return files::filePathOps.contentRefusal && !files::filePathOps.contentRefusal(p).reason.empty();
}

void Collector::GlobTruncated(const std::string& pattern, int64_t kept) {
    files::storeGlobTruncation(store_, current_, pattern, kept, doublestar::MaxMatches);
}

bool Collector::KeepUnmatched(const std::string& path) {
    return pathsafety::sourcefs::metafileOnNTFSDisk(path) && pathsafety::sourcefs::rawVolumeError(path.substr(0, 1));
}

void Collector::GlobQueueLimited(const std::string& pattern, int64_t kept) {
    files::storeGlobTruncation(store_, current_, pattern, kept, doublestar::MaxQueue, true);
}

void Collector::GlobUnreadable(const std::string& pattern, int64_t count, const std::vector<std::string>& sample) {
    files::storeGlobUnreadable(store_, current_, pattern, count, sample);
}

// ---- knowledge base ---------------------------------------------------------

Error readLines(Reader& r, const std::function<void(std::string_view)>& line, int64_t& skipped) {
    skipped = 0;
    // A line is kept up to the limit and one byte more (its carriage
    // return); anything longer is only counted, so memory stays bounded.
    std::string cur;
    bool tooLong = false;
    auto finish = [&] {
        if (!tooLong && !cur.empty() && cur.back() == '\r') cur.pop_back();
        // With a limit of L bytes, L bytes plus a carriage return still pass, because the return
        // is removed first. L + 1 bytes without one are skipped, and from L + 2 on the buffer has
        // already been dropped.
        if (tooLong || cur.size() > kMaxLineBytes)
            ++skipped;
        else
            line(cur);
        cur.clear();
        tooLong = false;
    };
    std::string buf(64 * 1024, '\0');
    for (;;) {
        size_t got = 0;
        Error err = r.read(buf.data(), buf.size(), got);
        // The bytes are handled before the error is checked, so data delivered together with end
        // of file is not lost.
        for (size_t i = 0; i < got; ++i) {
            char c = buf[i];
            if (c == '\n') {
                finish();
            } else if (!tooLong) {
                cur += c;
                if (cur.size() > kMaxLineBytes + 1) {
                    tooLong = true;
                    cur.clear();
                }
            }
        }
        if (err.is(ErrEOF)) break;
        // Lines completed so far have already been passed on; the unfinished one is not.
        if (err) return err;
    }
    // Delivers a last line without a newline: both \"a\\nb\" and \"a\\nb\\n\" give a and b. Blank
    // lines in between are passed on as empty strings.
    if (tooLong || !cur.empty()) finish();
    return {};
}

std::vector<std::string> lineValues(const Provide& p, const Regex& re, std::string_view text) {
    // Without a pattern the whole text is the value. Otherwise each match gives its first group,
    // so Dir=(\\w+) on \"Dir=a Dir=b\" gives a and b, and a pattern without a group gives nothing.
    if (p.Regex.empty()) return {std::string(text)};
    std::vector<std::string> out;
    for (const auto& m : re.findAllStringSubmatch(text)) {
        if (m.size() > 1) out.push_back(m[1]);
    }
    return out;
}

Error Collector::Resolve(const std::string& parameter, std::vector<std::string>& values) {
    values.clear();
    // Lowered before the prefix is cut, so \"ENVIRON_SystemRoot\" becomes \"systemroot\".
    std::string key = stripEnviron(lower(parameter));
    if (key == "ntfs_data_drives") {
        auto it = knowledgeBase_.find(key);
        if (it != knowledgeBase_.end()) {
            values = it->second;
            return {};
        }
        values = ntfsDataDrives_ ? ntfsDataDrives_() : std::vector<std::string>{};
        // Cached even when empty, so the drives are asked for once per collector.
        knowledgeBase_[key] = values;
        logf("%s resolves to %v (built in)\n", key, bracketList(values));
        return {};
    }
    auto providers = providesMap_.find(key);
    if (providers == providesMap_.end()) return errorf("parameter %s not provided", key);
    if (auto it = knowledgeBase_.find(key); it != knowledgeBase_.end()) {
        values = it->second;
        return {};
    }
    // A failed parameter fails again with the same error and its providers are not run a second
    // time.
    if (auto it = resolveErrs_.find(key); it != resolveErrs_.end()) return it->second;
    // A provider that needs its own parameter would recurse without end.
    if (resolving_.count(key)) return errorf("parameter %s depends on itself", key);
    // Marks the key as in progress while its providers run. If one of them needs the same key, the
    // nested call stops at the check above. Errors in the loop below use break and not return, so
    // that the erase after it is reached.
    resolving_.insert(key);

    std::vector<std::string> result;
    // Spans all providers, so order follows the first sighting: A, B from one and B, C from the
    // next give A, B, C.
    std::set<std::string> seen;
    Error failure;
    for (const Source& src : providers->second) {
        const Provide* provide = nullptr;
        for (const auto& p : src.Provides)
            if (stripEnviron(p.Key) == key) provide = &p;  // the last one wins
        if (!provide) {
            failure = newError("missing provide");
            break;
        }
        Regex re;
        if (Error err = Regex::compile(provide->Regex, re)) {
            failure = err;
            break;
        }
        std::vector<std::string> found;
        // One failing provider fails the parameter as a whole; values found by earlier providers
        // are discarded.
        if (Error err = resolveFrom(key, src, *provide, re, found)) {
            failure = err;
            break;
        }
        for (auto& v : found) {
            if (blank(v) || !seen.insert(v).second) continue;
            result.push_back(v);
        }
    }
    resolving_.erase(key);
    if (failure) {
        resolveErrs_[key] = failure;
        return failure;
    }
    if (result.empty()) {
        // Windows in a folder that no provider knows: the Windows directory
        // the program finds its programs through is still known.
        result = windowsDirectoryValues(key);
        if (!result.empty())
            logf("%s: the catalogue's providers found nothing; the Windows directory %s gives %v\n", key,
                 windowsDirectory_(), bracketList(result));
    }
    // An empty result is cached too and counts as success, so callers must be ready for a
    // parameter with no values.
    knowledgeBase_[key] = result;
    logf("%s resolves to %v\n", key, bracketList(result));
    values = result;
    return {};
}

std::vector<std::string> Collector::windowsDirectoryValues(const std::string& key) {
    if ((key != "systemroot" && key != "systemdrive") || !windowsDirectory_) return {};
    // Only a drive path (C:\Win11) names a place on the drives.
    std::string dir = windowsDirectory_();
    // Turns away network paths, which have no colon in second place, and relative ones such as
    // \"C:Win\".
    if (dir.size() < 3 || dir[1] != ':' || (dir[2] != '\\' && dir[2] != '/')) return {};
    char letter = dir[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return {};
    std::string rest = dir.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // A bare \"C:\\\" names no Windows folder, so it gives no value for either key.
    if (rest.empty()) return {};
    std::string drive(1, letter);
    // For \"C:\\Win11\\\" the drive is \"C/\" and the root is \"C/Win11\": no colon, forward
    // slashes, and the letter case kept.
    if (key == "systemdrive") return {drive + "/"};
    return {drive + "/" + rest};
}

Error Collector::resolveFrom(const std::string& key, const Source& src, const Provide& p, const Regex& re,
                             std::vector<std::string>& values) {
    // What a provider collects is stored under its own artifact, not under the one that asked for
    // the parameter.
    const std::string& artifact = src.Parent;
    auto addText = [&](std::string_view text) {
        for (auto& v : lineValues(p, re, text)) values.push_back(std::move(v));
    };
    // Values are read from the stored copy and not from the source again, so they match what the
    // archive holds.
    auto readBack = [&](const std::string& entry, std::string& readErrContext, int64_t& skipped) -> Error {
        std::unique_ptr<Reader> r;
        if (Error err = store_->LoadFile(entry, r)) return err;
        if (Error err = readLines(*r, addText, skipped)) return errorf("%s: %v", readErrContext, err);
        return {};
    };
    const std::string& t = src.Type;
    if (t == A::Command) {
        std::optional<Process> proc;
        if (Error err = collectCommand(artifact, src, proc)) return err;
        // A command that did not run or left no output gives no values, which is not an error.
        if (!proc || proc->StdoutPath.empty()) return {};
        std::string ctx = "reading the output of " + proc->Name;
        int64_t skipped = 0;
        if (Error err = readBack(proc->StdoutPath, ctx, skipped)) return err;
        if (skipped)
            logf("%s: %d line(s) of the output of %s longer than %d bytes skipped", artifact, skipped, proc->Name,
                 kMaxLineBytes);
    } else if (t == A::File) {
        std::vector<File> files;
        if (Error err = collectFile(artifact, src, files)) return err;
        for (const auto& f : files) {
            std::string ctx = "reading " + f.ExportPath;
            int64_t skipped = 0;
            // One stored file that cannot be read back fails the provider. Lines that are too long
            // are only counted and logged.
            if (Error err = readBack(f.ExportPath, ctx, skipped)) return err;
            if (skipped)
                logf("%s: %d line(s) of %s longer than %d bytes skipped", artifact, skipped, f.ExportPath,
                     kMaxLineBytes);
        }
    } else if (t == A::Path) {
        std::vector<Directory> dirs;
        if (Error err = collectPath(artifact, src, dirs)) return err;
        for (const auto& d : dirs) addText(d.Path);
    } else if (t == A::RegistryKey) {
        std::vector<RegistryKey> keys;
        if (Error err = collectRegistryKey(artifact, src, keys)) return err;
        for (const auto& k : keys) addText(k.Key);
    } else if (t == A::RegistryValue) {
        std::vector<RegistryKey> keys;
        if (Error err = collectRegistryValue(artifact, src, keys)) return err;
        for (const auto& k : keys)
            for (const auto& v : k.Values) addText(v.Data);
    } else if (t == A::Wmi) {
        std::optional<Process> proc;
        if (Error err = collectWMI(artifact, src, proc)) return err;
        if (proc) {
            for (const auto& row : proc->WMI) {
                // Rows without the wanted property are passed over, not treated as errors.
                if (!row.is_object() || !row.contains(p.WMIKey)) continue;
                const Json& v = row[p.WMIKey];
                // Strings go in without JSON quotes, while other types use their JSON text, so the
                // number 3 becomes \"3\".
                addText(v.is_string() ? v.get<std::string>() : jsonCompact(v));
            }
        }
    }
    return {};
}

}  // namespace wl::collector
