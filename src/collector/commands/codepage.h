// The console's output code page and the UTF-8 copy of command output
// written in it. The conversion goes in pieces that never split a
// double-byte character, so that a large output never needs one large
// UTF-16 buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/io.h"

namespace wl {

// What the conversion needs to know of a code page.
struct CodePageInfo {
    int maxCharSize = 0;              // the longest character, in bytes
    std::array<bool, 256> lead{};     // whether a byte starts a double-byte character
};

// Pieces of output in a code page of at most 2 bytes per character.
constexpr size_t codePageChunk = 1 << 20;
// Output in a code page with longer characters is converted at once, up to this size.
constexpr size_t codePageOnePieceLimit = size_t(32) << 20;

// "MultiByteToWideChar failed"
extern const Error ErrCodePageConversionFails;

// ---- replaceable operations ----

// GetConsoleOutputCP and GetOEMCP (the simulated host: host.json's
// "console_codepage", default 437, and "oem_codepage", default 437).
extern std::function<uint32_t()> getConsoleOutputCP;
extern std::function<uint32_t()> getOEMCP;
// The console output code page (platformConsoleCodePage).
extern std::function<uint32_t()> consoleCodePage;
// The details of a code page (GetCPInfo); an all-zero answer and the error
// when the system does not know it.
extern std::function<Error(uint32_t cp, CodePageInfo& out)> codePageDetails;
// Bytes in a code page to UTF-8 (MultiByteToWideChar, flags 0).
extern std::function<Error(uint32_t cp, std::string_view in, std::string& out)> decodeCodePage;

// GetConsoleOutputCP, or GetOEMCP when it gives 0 (no console).
uint32_t platformConsoleCodePage();

// The end of the next piece of at most `most` bytes that ends on a
// character boundary.
size_t chunkEnd(std::string_view data, const CodePageInfo& info, size_t most);
// Converts one piece and writes it into the sink.
Error convertChunk(Writer& sink, uint32_t cp, std::string_view piece);
// Converts all of data into the sink, in pieces where the code page allows.
// What was written before an error stays written.
Error convertToUTF8(Writer& sink, uint32_t cp, const CodePageInfo& info, std::string_view data);

}  // namespace wl
