// What the NTFS tests share: the images made by make-images.sh with their
// oracle files, and a system layer whose drives are those images (through the
// simulated host natively, through Wine's raw drives on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/ntfs/device.h"
#include "common/errors.h"
#include "common/fs.h"

namespace wl::ntfstest {

// The folder of the images and oracle files (WL_NTFS_ORACLE); empty when the
// test runs without them.
std::string oracleDir();
// The drive letters and their image variants (WL_NTFS_DRIVES, "N=c4k,...").
std::vector<std::pair<std::string, std::string>> drives();
// Makes the system layer's operations read those drives (once per process).
void useImageDrives();
// One line of The Sleuth Kit's listing (fls -r -p -u -l).
struct FlsEntry {
    std::string type;  // "r/r", "d/d" ...
    std::string addr;  // "64-128-2"
    std::string path;  // "dir/small.txt:ads1"
    uint64_t size = 0;
};
// The listing oracle of an image variant, without TSK's virtual folder of
// orphans and its extra "dir/." entries for streams of directories.
Error readFls(const std::string& variant, std::vector<FlsEntry>& out);
// The content oracle of one stream (icat of an address).
Error readIcat(const std::string& variant, const std::string& addr, std::string& out);
// A whole file of the test machine.
Error readHostFile(const std::string& path, std::string& out);
// Everything an opened file reads.
Error readAll(fs::File& f, std::string& out);
// A device over an image held in memory (a copy of one, changed by a test).
std::unique_ptr<ntfs::Device> memoryDevice(std::string image);

}  // namespace wl::ntfstest
