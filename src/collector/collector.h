// The collector: turns one source of one artifact into archive entries, and
// serves the expansion code as its view of the machine (file system, drive
// prefixes, registry view, knowledge base).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artifacts/definition.h"
#include "artifacts/wrackline.h"
#include "collector/files/filecollect.h"
#include "collector/records.h"
#include "collector/store.h"
#include "common/fs.h"
#include "common/regex.h"

namespace wl::collector {

using artifacts::ArtifactDefinition;
using artifacts::Provide;
using artifacts::Source;

// The registry as a file system. This program reads no registry: every open
// and stat fails with "registry only supported on Windows".
class RegistryFS : public fs::FS {
public:
    static const char* const kName;  // "Registry FS"
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override;
    Error stat(const std::string& name, fs::FileInfo& out) override;
};
extern const Error ErrRegistryOnlyWindows;

// The longest line that the knowledge base reads back from an output.
constexpr size_t kMaxLineBytes = 65536;

// Reads r line by line (a line feed ends a line, one carriage return before
// it is dropped); lines over kMaxLineBytes are skipped and counted; a last
// line without a line feed is passed on when not empty.
Error readLines(Reader& r, const std::function<void(std::string_view)>& line, int64_t& skipped);

// The values a provide's pattern finds in one text: the whole text when the
// provide has no pattern, else the first group of every match.
std::vector<std::string> lineValues(const Provide& p, const Regex& re, std::string_view text);

// "/C/Windows" and "C/Windows" -> "C/Windows"; "" and "/" -> ".".
std::string fsPath(std::string_view p);

class Collector : public artifacts::Wrackline,
                  public artifacts::HostPathResolver,
                  public artifacts::ContentJudge,
                  public artifacts::FileIdentifier,
                  public artifacts::GlobTruncationRecorder,
                  public artifacts::GlobUnreadableRecorder,
                  public artifacts::UnmatchedPathKeeper {
public:
    // The parts of the run that the collector builds on; the driver and the
    // tests fill them.
    struct Parts {
        // The machine's file system (the checked source file system).
        std::shared_ptr<fs::FS> sourceFS;
        // The drive prefixes (C, D, ...).
        std::vector<std::string> prefixes;
        // The NTFS data drives (built-in parameter ntfs_data_drives).
        std::function<std::vector<std::string>()> ntfsDataDrives;
        // The Windows directory the program knows (C:\Windows), which
        // stands in for the system root when the catalogue finds none;
        // none or "": no stand-in.
        std::function<std::string()> windowsDirectory;
    };

    // providesMap is built from the Windows definitions and sources.
    Collector(Store* store, std::string tempDir, const std::vector<ArtifactDefinition>& definitions, Parts parts);

    // Wrackline.
    void Collect(const std::string& artifactName, const Source& source) override;
    fs::FS& FS() override { return *sourceFS_; }
    std::vector<std::string> Prefixes() override { return prefixes_; }
    fs::FS& Registry() override { return registryfs_; }
    Error Resolve(const std::string& parameter, std::vector<std::string>& values) override;

    // The real path of a source path (every link resolved, names in the
    // letter case the system reports), "" when it cannot be resolved
    // (collector/canonical.cpp).
    std::string ResolveHostPath(const std::string& path) override;
    // Side by side on helper threads for a long list (see sideBySide).
    std::vector<std::string> ResolveHostPaths(const std::vector<std::string>& paths) override;
    // The real path of a path of the source being collected, for its copy
    // keys: the answer its expansion's de-duplication got a moment before
    // (each path is asked once per source), else asked now.
    std::string SourceRealPath(const std::string& path);
    // Whether the contents of a path would be withheld: a link, or a place
    // whose contents are not read.
    bool ContentWithheld(const std::string& path) override;
    // The volume and file number of the object at a source path
    // (collector/canonical.cpp), "" when unknown.
    std::string FileIdentity(const std::string& path) override;

    // Glob reports from the expansion, passed on to the store's recorders.
    void GlobTruncated(const std::string& pattern, int64_t kept) override;
    void GlobQueueLimited(const std::string& pattern, int64_t kept) override;
    void GlobUnreadable(const std::string& pattern, int64_t count, const std::vector<std::string>& sample) override;
    // An NTFS metafile of a drive whose raw volume did not open: its record
    // carries the volume's error.
    bool KeepUnmatched(const std::string& path) override;

    // The per-type operations (also used by the knowledge base).
    Error collectCommand(const std::string& artifact, const Source& src, std::optional<Process>& out);
    Error collectWMI(const std::string& artifact, const Source& src, std::optional<Process>& out);
    Error collectFile(const std::string& artifact, const Source& src, std::vector<File>& out);
    Error collectDirectory(const std::string& artifact, const Source& src, std::vector<File>& out);
    Error collectPath(const std::string& artifact, const Source& src, std::vector<Directory>& out);
    Error collectRegistryKey(const std::string& artifact, const Source& src, std::vector<RegistryKey>& out);
    Error collectRegistryValue(const std::string& artifact, const Source& src, std::vector<RegistryKey>& out);

    Store* store() { return store_; }
    // The file collection's state for the whole run (its copy memory).
    files::FileContext& files() { return files_; }
    const std::string& tempDir() const { return tempDir_; }
    const std::string& current() const { return current_; }
    const std::map<std::string, std::vector<Source>>& providesMap() const { return providesMap_; }

    // Operations of the subsystems that collect files, run commands and
    // query WMI, installed by them. An operation
    // that is not installed leaves its sources uncollected, with a log line
    // saying so.
    struct Operations {
        // Makes the File record of one path (and copies the contents when
        // copy is set); no record when the path is not to be recorded.
        std::function<Error(Collector&, const std::string& artifact, bool copy, const std::string& path,
                            std::optional<File>& out)>
            createFile;
        // Runs a COMMAND source (expanded); always gives a record.
        std::function<Process(Collector&, const std::string& artifact, const Source& expanded)> runCommandSource;
        // Labels the record of a command whose output holds secrets.
        std::function<void(Process&, const Source&)> labelSecretOutput;
        // Runs a WMI query; always gives a record.
        std::function<Process(const std::string& artifact, const std::string& query, const std::string& ns)> createWMI;
    };
    static Operations& operations();

private:
    // out may be null: the records go to the store only, and a source that
    // matches a million files holds none of them in memory.
    Error collectExpanded(const std::string& artifact, const Source& src, bool copy, const std::string& kind,
                          std::vector<File>* out);
    Error collectFiles(const std::string& artifact, const Source& expanded, bool copy, const std::string& kind,
                       std::vector<File>* out);
    Error resolveFrom(const std::string& key, const Source& src, const Provide& p, const Regex& re,
                      std::vector<std::string>& values);
    // The values of the Windows directory for systemroot (C/Windows) and
    // systemdrive (C/); none for other parameters.
    std::vector<std::string> windowsDirectoryValues(const std::string& key);

    std::shared_ptr<fs::FS> sourceFS_;
    RegistryFS registryfs_;
    Store* store_;
    std::string tempDir_;
    std::map<std::string, std::vector<Source>> providesMap_;
    std::map<std::string, std::vector<std::string>> knowledgeBase_;
    std::vector<std::string> prefixes_;
    std::map<std::string, Error> resolveErrs_;
    std::set<std::string> resolving_;  // parameters whose resolution is under way
    std::string current_;
    std::function<std::vector<std::string>()> ntfsDataDrives_;
    std::function<std::string()> windowsDirectory_;
    files::FileContext files_;
    // Real paths asked while the source being collected was expanded, by
    // path; each is taken once, and the rest dropped with the source.
    std::map<std::string, std::string> expansionReals_;
    bool keepReals_ = false;
};

// Makes the run's collector: the source file system (checked), the drive
// prefixes and the NTFS partitions that may be read raw.
Error NewCollector(Store* store, const std::string& tempDir, const std::vector<ArtifactDefinition>& definitions,
                   std::unique_ptr<Collector>& out);

}  // namespace wl::collector
