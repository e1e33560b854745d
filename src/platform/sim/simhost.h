// The simulated Windows host of the Linux build.
//
// The directory named by WRACKLINE_SIM_ROOT stands for the machine: each
// single-letter subdirectory is a drive (C, D, ...) and POSIX symbolic links
// in it stand for Windows symbolic links. Every other fact comes from the
// description file "host.json" in the root (format in the README). A root
// without a description file is a plain host: every single-letter directory
// is a local fixed NTFS drive without an image, the host name is the
// machine's, the process is an administrator, WMI is unavailable and the
// Server service is not installed. The simulated host never writes into the
// tree it stands for.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/jsonout.h"

namespace wl::sim {

struct Drive {
    std::string letter;          // "C"
    std::string type = "fixed";  // fixed, removable, remote, cdrom, ramdisk, unknown, no_root_dir
    std::string fileSystem = "NTFS";
    std::string volumeName;  // the volume GUID path, when described
    std::string device;      // the NT device, when described
    std::string image;       // absolute path of an NTFS image for raw reading, or empty
    Json extra;              // the drive's description as written, for later readers
};

struct Host {
    std::string root;        // absolute path of the simulated root
    bool described = false;  // whether host.json exists
    std::string hostName;    // empty: the Linux machine's
    bool admin = true;
    std::map<std::string, Drive> drives;  // by upper-case letter
    Json description;                     // the whole description file (an empty object for a plain host)

    // The Linux path of a source path (C/Windows -> <root>/C/Windows).
    std::string osPath(const std::string& sourcePath) const;
    // The description of one file, by source path, from the "files" section;
    // the path is matched without regard to case, an exact match first.
    const Json* fileFacts(const std::string& sourcePath) const;

    // The "files" keys by their case-folded text, the first in key order for
    // each (made by the loader; a host put together by hand is searched
    // key by key instead).
    std::map<std::string, std::string> foldedFileKeys;
    bool fileKeysIndexed = false;
};

// Loads the host named by WRACKLINE_SIM_ROOT. Errors: the variable is not set,
// the root is not a directory, the description cannot be read or parsed.
Error load(Host& out);
// Loads the host from the given root.
Error loadRoot(const std::string& root, Host& out);

// The path in the simulated tree of a Windows drive path ("C:\Windows" or
// "C:/Windows", also with the \\?\ prefix); each element is matched without
// regard to case, as Windows does. Other paths are paths of this machine
// and stay as they are. False for a drive path that names no drive.
bool osPathOfWindowsPath(const std::string& in, std::string& out);

// The host of this process (after load).
const Host& current();
void setCurrent(Host h);

}  // namespace wl::sim
