// Tested by tests/commands/codepage_test.cpp and tests/commands/source_test.cpp.
#include "collector/commands/codepage.h"

#include "common/format.h"

namespace wl::commands {

// Turns command output from a console code page into UTF-8 and writes it into a sink.
// convertToUTF8 chooses by maxCharSize: below 3 it loops over chunkEnd and convertChunk, otherwise
// it makes one conversion of bounded size.
const Error& ErrCodePageConversionFails = platform::errCodePageConversionFails;

std::function<uint32_t()> consoleCodePage = platformConsoleCodePage;

uint32_t platformConsoleCodePage() {
    uint32_t cp = platform::console().getConsoleOutputCP();
    if (cp == 0) cp = platform::console().getOEMCP();
    return cp;
}

size_t chunkEnd(std::string_view data, const CodePageInfo& info, size_t most) {
    if (data.size() <= most) return data.size();
    if (info.maxCharSize <= 1) return most;
    // The scan runs from the front because a trail byte can have the value of a lead byte. With
    // most = 4, one single-byte character and then double-byte ones end the piece at 3, as the
    // next pair would reach 5.
    size_t i = 0;
    size_t end = 0;
    while (i < data.size()) {
        size_t len = info.lead[static_cast<unsigned char>(data[i])] ? 2 : 1;
        if (i + len > most) break;
        i += len;
        end = i;
    }
    return end;
}

Error convertChunk(Writer& sink, uint32_t cp, std::string_view piece) {
    std::string out;
    if (Error err = platform::console().decodeCodePage(cp, piece, out)) return err;
    return sink.write(out);
}

Error convertToUTF8(Writer& sink, uint32_t cp, const CodePageInfo& info, std::string_view data) {
    if (info.maxCharSize < 3) {
        while (!data.empty()) {
            size_t end = chunkEnd(data, info, codePageChunk);
            if (end == 0) end = std::min(data.size(), codePageChunk);  // cannot happen with most >= 2
            if (Error err = convertChunk(sink, cp, data.substr(0, end))) return err;
            data.remove_prefix(end);
        }
        return {};
    }
    // Checked before anything is converted, so this error leaves the sink untouched.
    if (data.size() > codePageOnePieceLimit) {
        return errorf("output of %d bytes is over the %d bytes converted at once for multi-byte code page %d",
                      data.size(), codePageOnePieceLimit, cp);
    }
    return convertChunk(sink, cp, data);
}

}  // namespace wl::commands
