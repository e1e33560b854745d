// Tested by tests/pathsafety/judge_test.cpp.
#include "collector/pathsafety/ntfscheck.h"

#include <cstdlib>

namespace wl::pathsafety {

// Answers two small questions for the collector: the check report, which is always absent and
// leaves an empty string, and the system drive's letter, read through a replaceable function.
bool NTFSCheckReport(std::string& report) {
    report.clear();
    return false;
}

std::function<std::optional<std::string>()> systemDriveVariable = []() -> std::optional<std::string> {
    const char* v = std::getenv("SystemDrive");
    if (!v) return std::nullopt;
    return std::string(v);
};

std::string systemDriveLetter() {
    std::optional<std::string> v = systemDriveVariable ? systemDriveVariable() : std::nullopt;
    std::string s = v.value_or("");
    if (!s.empty() && s.back() == ':') s.pop_back();
    // "d:" gives "D", while an unset variable or "CD:" gives "C".
    if (s.size() != 1) return "C";
    char c = s[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::string(1, c);
}

}  // namespace wl::pathsafety
