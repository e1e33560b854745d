// Console code pages and conversions through kernel32 (looked up on demand).
// Tested by tests/commands/codepage_test.cpp (under Wine).
#include <windows.h>

#include "platform/console.h"
#include "platform/windows/sysproc.h"
#include "common/format.h"
#include "common/utf8.h"
#include "platform/windows/winerr.h"

namespace wl::platform {

namespace {

template <class Fn>
Fn kernel32Proc(const char* name) {
    // The cast is unchecked, so Fn must match the procedure's real signature and calling
    // convention.
    return win::systemProcAs<Fn>("kernel32.dll", name);
}

using UintFn = UINT(WINAPI*)();
using CPInfoFn = BOOL(WINAPI*)(UINT, LPCPINFO);
using MB2WFn = int(WINAPI*)(UINT, DWORD, LPCSTR, int, LPWSTR, int);

}  // namespace

ConsoleCalls systemConsole() {
    platform::ConsoleCalls calls;
    calls.getConsoleOutputCP = []() -> uint32_t {
        static UintFn fn = kernel32Proc<UintFn>("GetConsoleOutputCP");
        return fn ? fn() : 0;
    };
    calls.getOEMCP = []() -> uint32_t {
        static UintFn fn = kernel32Proc<UintFn>("GetOEMCP");
        return fn ? fn() : 0;
    };
    calls.codePageDetails = [](uint32_t cp, CodePageInfo& out) -> Error {
        out = CodePageInfo();
        static CPInfoFn fn = kernel32Proc<CPInfoFn>("GetCPInfo");
        if (!fn) return winError(ERROR_PROC_NOT_FOUND);
        CPINFO info{};
        if (!fn(cp, &info)) return winError(GetLastError());
        out.maxCharSize = static_cast<int>(info.MaxCharSize);
        // Ranges of lead bytes: pairs of first and last, ended by two zeros.
        for (int i = 0; i + 1 < MAX_LEADBYTES; i += 2) {
            BYTE lo = info.LeadByte[i], hi = info.LeadByte[i + 1];
            if (lo == 0 && hi == 0) break;
            for (int b = lo; b <= hi; ++b) out.lead[b] = true;
        }
        return {};
    };
    calls.decodeCodePage = [](uint32_t cp, std::string_view in, std::string& out) -> Error {
        out.clear();
        if (in.empty()) return {};
        static MB2WFn fn = kernel32Proc<MB2WFn>("MultiByteToWideChar");
        if (!fn || in.size() > 0x7fffffff) return errCodePageConversionFails;
        // Flags 0: bytes without a mapping take the system's default instead of
        // failing the call.
        int n = fn(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
        if (n == 0) return errCodePageConversionFails;
        std::u16string w(static_cast<size_t>(n), u'\0');
        n = fn(cp, 0, in.data(), static_cast<int>(in.size()), reinterpret_cast<LPWSTR>(w.data()), n);
        if (n == 0) return errCodePageConversionFails;
        w.resize(static_cast<size_t>(n));
        out = utf8::fromUTF16(w);
        return {};
    };
    return calls;
}

}  // namespace wl::platform
