// The run's record of raw NTFS access per volume. No per-volume check runs
// in this program: raw access is settled at start by the choice of NTFS
// partitions, so there is no check report. Also the system drive letter.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wl::pathsafety {

// The check report (indented JSON); false: there is none (never written).
bool NTFSCheckReport(std::string& report);
// The environment variable "SystemDrive" (replaceable); nothing when unset.
extern std::function<std::optional<std::string>()> systemDriveVariable;
// "SystemDrive" without a trailing colon, in upper case; "C" when that is
// not exactly one character.
std::string systemDriveLetter();

}  // namespace wl::pathsafety
