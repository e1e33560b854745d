// The console's code pages and the conversion of bytes in a code page to
// text: GetConsoleOutputCP, GetOEMCP, GetCPInfo and MultiByteToWideChar on
// Windows; host.json's "console_codepage" and "oem_codepage" (default 437)
// and iconv on the simulated host.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace wl::platform {

// What the conversion needs to know of a code page.
struct CodePageInfo {
    int maxCharSize = 0;           // the longest character, in bytes
    std::array<bool, 256> lead{};  // whether a byte starts a double-byte character
};

// "MultiByteToWideChar failed"
extern const Error errCodePageConversionFails;

struct ConsoleCalls {
    std::function<uint32_t()> getConsoleOutputCP;
    std::function<uint32_t()> getOEMCP;
    // The details of a code page (GetCPInfo); an all-zero answer and the
    // error when the system does not know it.
    std::function<Error(uint32_t cp, CodePageInfo& out)> codePageDetails;
    // Bytes in a code page to UTF-8 (MultiByteToWideChar, flags 0).
    std::function<Error(uint32_t cp, std::string_view in, std::string& out)> decodeCodePage;
};

// The calls in force (at first those of this build's host).
ConsoleCalls& console();
// This build's host: platform/windows/codepage_win.cpp, platform/sim/codepage_sim.cpp.
ConsoleCalls systemConsole();

}  // namespace wl::platform
