// The source file system: the system file-system layer (collector/pathsafety/sysfs.h)
// behind the checking layer `CheckedFS`, which refuses a path before anything
// is opened when its way leads somewhere that is not read (a link to another
// volume, a share, a cloud place), when it names something Windows would
// change (a trailing dot or space, a device name), or when it is a cloud-only
// placeholder; NTFS metafiles on local NTFS disks go to the layer unchecked
// (or fail with the error of the drive's raw volume when it did not open).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/pathsafety/sysfs.h"
#include "common/errors.h"
#include "common/fs.h"

namespace wl::pathsafety::sourcefs {

// ---- what the checking layer asks of the path-safety and drive code ----------
//
// Replaceable operations. The WOW64 check is that of collector/pathsafety/wow64.h; until
// the path judgement and the drive list are wired in, the open and stat
// refusals allow everything and no drive record is known (so no metafile
// path bypasses the checks).

// May the path be opened? An error refuses it; a non-empty target (a source
// path) is the place a permitted link on the way leads to, opened instead.
extern std::function<Error(const std::string& name, std::string& target)> openRefusal;
// May the path be stat-ed? An error refuses it.
extern std::function<Error(const std::string& name)> statRefusal;
// What the object at a path (after the judgement, the place to be opened)
// is when looked at without following anything: the opened file must show
// the same. Unknown: only the layer's own refusal of a link is relied on.
struct JudgedObject {
    bool known = false;
    uint32_t attrs = 0;  // Windows file attributes
    std::string id;      // "<volume serial>:<file index>", lower-case hexadecimal; "" when unknown
};
extern std::function<JudgedObject(const std::string& name)> judgedObject;
// The WOW64 file-system redirection check; an error refuses the path.
extern std::function<Error(const std::string& name, bool forStat)> wow64Refusal;

// What the checking layer reads of a drive record (looked up under the
// drive-list lock by the provider).
struct DriveFacts {
    bool inDriveList = false;
    bool contentsRead = false;
    std::string device;      // DOS device, \Device\HarddiskVolume3
    std::string fileSystem;  // NTFS
};
extern std::function<std::optional<DriveFacts>(const std::string& letter)> driveRecord;
// Whether a DOS device is a local disk device.
extern std::function<bool(const std::string& device)> isDiskDevice;

// ---- fixed vocabulary --------------------------------------------------------

extern const std::vector<std::string> ntfsRootMetafiles;
extern const std::vector<std::string> ntfsExtendMetafiles;

// "a name Windows would change (a trailing dot or space, or a device name):
// not read in this edition (issue #122)"
extern const Error errOddName;
// A source path with a name Windows does not allow (a backslash, a control
// character, * ? < > | or a quote): refused by Open and Stat.
extern const Error errForbiddenName;
// The opened file is not the object that was judged (another file, or a
// reparse point that was none) and is not read.
extern const Error errNotJudged;

// ---- operations ----------------------------------------------------------------

// Makes the source file system's system layer: an empty layer given the page
// size and the cache size; if that fails, logs the issue #138 line and falls
// back to the layer's own (probing) constructor.
Error newSourceFS(int64_t pageSize, int cacheSize, std::unique_ptr<fs::FS>& out);

// How newSourceFS makes its layers (replaced in tests).
extern std::function<std::unique_ptr<fs::FS>()> newEmptyLayer;
extern std::function<Error(int64_t pageSize, int cacheSize, std::unique_ptr<fs::FS>& out)> newProbingLayer;

// Sets one setting of a system layer (a FieldError when the file system is
// not one, or lacks the setting with the value's type).
Error setSystemFSField(fs::FS& layer, const std::string& name, const pathsafety::sysfs::FieldValue& value);

// Keeps, in order, the drives whose $MFT opens raw, as the layer's NTFS
// partition list. Does nothing when fsys is neither the system layer nor
// the checking layer around it. A drive left out whose metafiles are read
// raw (metafileOnNTFSDisk) is logged with the error, which its metafile
// paths then give (rawVolumeError).
void setNTFSPartitions(fs::FS& fsys, const std::vector<std::string>& drives);
// Why the raw volume of a drive whose metafiles are read raw did not open
// at start; no error for every other drive.
Error rawVolumeError(const std::string& letter);

// The metafile rule.
bool isNTFSMetafilePath(std::string_view name);
bool metafileOnNTFSDisk(std::string_view name);
// Whether a metafile path is read only through the raw route because the
// NTFS check found raw access on its drive; no check runs in this build.
bool rawOnlyMetafile(std::string_view name);

// The checking layer.
class CheckedFS : public fs::FS {
public:
    explicit CheckedFS(std::unique_ptr<fs::FS> layer) : layer_(std::move(layer)) {}
    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override;
    Error stat(const std::string& name, fs::FileInfo& out) override;
    fs::FS& layer() { return *layer_; }

private:
    std::unique_ptr<fs::FS> layer_;
};

}  // namespace wl::pathsafety::sourcefs
