// The system file-system layer: source paths (C/Windows/System32/config/SAM,
// "." for the list of drives) served by the operating system and, for the
// drives on its NTFS partition list, by the raw NTFS reader when the system
// cannot open a file: always for names beginning with "$" (the metafiles
// $MFT, $LogFile, $Extend/$UsnJrnl:$J ..., which the system reports as
// missing), and for other names when the system fails for another reason
// than "not found" (a locked hive, a database in use).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "collector/ntfs/device.h"
#include "collector/ntfs/volume.h"
#include "common/errors.h"
#include "common/fs.h"

namespace wl::pathsafety::sysfs {

// ---- operations of the platform --------------------------------------------

// The drive letters the system lists, upper case, without colon.
extern std::function<std::vector<std::string>()> driveLetters;
// Opens a source path (not ".") through the operating system; an opened
// directory lists its entries. The last element is never followed: a
// symbolic link or junction there fails with errLinkInPlace (the checking
// layer has already put the place a permitted link leads to in its stead),
// and a file that a filter serves (a reparse point that is no link) is
// opened through its filter only when that gives the same file. The opened
// file tells its identity (FileIdentity) when the system has one.
extern std::function<Error(const std::string& name, std::unique_ptr<fs::File>& out)> osOpen;
// The information of a source path (not ".") from the operating system. The
// last element is never followed: a link, a junction or a placeholder is
// described by its own data (its directory entry, or a handle opened as the
// reparse point itself without a recall), never by what it leads to.
extern std::function<Error(const std::string& name, fs::FileInfo& out)> osStat;
// Opens the volume of a drive letter for raw reading (\\.\C: on Windows).
extern std::function<Error(const std::string& letter, std::unique_ptr<ntfs::Device>& out)> openVolume;

// Sets the operations to the system's own file calls (platform/sysfiles.h)
// under the layer's rules (sysfs_system.cpp).
void useSystem();

// "a symbolic link or junction is in its place: not followed by the open"
extern const Error errLinkInPlace;

// An opened file that knows the identity of the object it stands for, in
// the form of the no-follow calls' file identity (collector/nofollow.h):
// "<volume serial>:<file index>", lower-case hexadecimal.
class FileIdentity {
public:
    virtual ~FileIdentity() = default;
    virtual std::string fileID() const = 0;
};

// ---- the layer ---------------------------------------------------------------

// A value for one of the layer's settings.
using FieldValue = std::variant<int64_t, int, std::vector<std::string>>;

// A setting that the layer does not have with the type of the given value.
class FieldError : public ErrorImpl {
public:
    FieldError(std::string field, std::string type) : field(std::move(field)), type(std::move(type)) {}
    std::string message() const override;
    std::string field;
    std::string type;
};

// The settings by name.
inline constexpr const char* kPageSize = "PageSize";              // int64_t: bytes of a cache page
inline constexpr const char* kCacheSize = "CacheSize";            // int: pages kept
inline constexpr const char* kNTFSPartitions = "NTFSPartitions";  // list of drive letters

class SystemFS : public fs::FS {
public:
    // An empty layer: no settings, no NTFS partitions, nothing probed.
    SystemFS();
    ~SystemFS() override;
    // The layer's own constructor: takes the page and cache sizes and probes
    // every drive letter the system lists with a raw open of its $MFT; the
    // drives where that works are its NTFS partitions.
    static Error create(int64_t pageSize, int cacheSize, std::unique_ptr<SystemFS>& out);

    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override;
    Error stat(const std::string& name, fs::FileInfo& out) override;
    // Opens a source path through the raw NTFS reader only, on any drive
    // (whether or not it is on the partition list); the file's close
    // releases it.
    Error openRaw(const std::string& name, std::unique_ptr<fs::File>& out);

    // Sets one setting by name; a FieldError when the layer has no setting
    // of that name with the value's type.
    Error setField(const std::string& name, const FieldValue& value);
    std::vector<std::string> ntfsPartitions() const;
    int64_t pageSize() const;
    int cacheSize() const;

private:
    bool onPartition(const std::string& letter) const;
    Error volumeOf(const std::string& letter, std::shared_ptr<ntfs::Volume>& out);
    Error rawStat(const std::string& name, fs::FileInfo& out);

    mutable std::mutex mu_;
    int64_t pageSize_ = 0;
    int cacheSize_ = 0;
    std::vector<std::string> partitions_;
    std::map<std::string, std::shared_ptr<ntfs::Volume>> volumes_;
};

// The drive letter of a source path (its first element, upper case), or "".
std::string driveOf(const std::string& name);

}  // namespace wl::pathsafety::sysfs
