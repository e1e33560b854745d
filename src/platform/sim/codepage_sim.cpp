// Code pages of the simulated host: the console's from host.json
// ("console_codepage", default 437; "oem_codepage", default 437), the
// conversions through the C library's iconv.
// Tested by tests/commands/codepage_test.cpp.
#include <errno.h>
#include <iconv.h>

#include "platform/console.h"
#include "common/format.h"
#include "common/utf8.h"
#include "platform/sim/simhost.h"

namespace wl::platform {

namespace {

uint32_t describedCodePage(const char* key) {
    const Json& d = sim::current().description;
    auto it = d.find(key);
    if (it != d.end() && it->is_number_unsigned()) return it->get<uint32_t>();
    return 437;
}

std::string iconvName(uint32_t cp) {
    if (cp == 65001) return "UTF-8";
    return "CP" + std::to_string(cp);
}

// An iconv conversion from a code page to UTF-8, closed at the end.
struct Converter {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    explicit Converter(uint32_t cp) { cd = iconv_open("UTF-8", iconvName(cp).c_str()); }
    ~Converter() {
        if (ok()) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Whether iconv reports a single byte as the start of a longer character.
bool incompleteAlone(Converter& c, unsigned char b) {
    char in[1] = {static_cast<char>(b)};
    char outBuf[16];
    char* ip = in;
    size_t il = 1;
    char* op = outBuf;
    size_t ol = sizeof outBuf;
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    size_t rc = iconv(c.cd, &ip, &il, &op, &ol);
    return rc == static_cast<size_t>(-1) && errno == EINVAL;
}

}  // namespace

ConsoleCalls systemConsole() {
    platform::ConsoleCalls calls;
    calls.getConsoleOutputCP = [] { return describedCodePage("console_codepage"); };
    calls.getOEMCP = [] { return describedCodePage("oem_codepage"); };
    calls.codePageDetails = [](uint32_t cp, CodePageInfo& out) -> Error {
        out = CodePageInfo();
        Converter c(cp);
        if (!c.ok()) return errorf("code page %d: The parameter is incorrect", cp);
        CodePageInfo info;
        bool anyLead = false;
        if (cp != 65001 && cp != 54936) {
            for (int b = 0; b < 256; ++b) {
                info.lead[b] = incompleteAlone(c, static_cast<unsigned char>(b));
                anyLead = anyLead || info.lead[b];
            }
        }
        if (cp == 65001 || cp == 54936) {
            info.maxCharSize = 4;
        } else {
            info.maxCharSize = anyLead ? 2 : 1;
        }
        out = info;
        return {};
    };
    calls.decodeCodePage = [](uint32_t cp, std::string_view in, std::string& out) -> Error {
        out.clear();
        if (in.empty()) return {};
        Converter c(cp);
        if (!c.ok()) return errCodePageConversionFails;
        std::string buf(in);
        char* ip = buf.data();
        size_t il = buf.size();
        std::string result;
        char chunk[8192];
        while (il > 0) {
            char* op = chunk;
            size_t ol = sizeof chunk;
            size_t rc = iconv(c.cd, &ip, &il, &op, &ol);
            result.append(chunk, static_cast<size_t>(op - chunk));
            if (rc != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // A byte with no mapping, or a lead byte at the very end: the
            // replacement character, as the system's default rule gives one.
            utf8::append(result, 0xFFFD);
            ++ip;
            --il;
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
        }
        out = std::move(result);
        return {};
    };
    return calls;
}

}  // namespace wl::platform
