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
#include "platform/console.h"
#include "common/io.h"

namespace wl::commands {

using platform::CodePageInfo;

// Pieces of output in a code page of at most 2 bytes per character.
constexpr size_t codePageChunk = 1 << 20;
// Output in a code page with longer characters is converted at once, up to this size.
constexpr size_t codePageOnePieceLimit = size_t(32) << 20;

// "MultiByteToWideChar failed"
extern const Error& ErrCodePageConversionFails;

// ---- replaceable operations ----

// The console output code page (platformConsoleCodePage).
extern std::function<uint32_t()> consoleCodePage;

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

}  // namespace wl::commands
