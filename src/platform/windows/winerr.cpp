// Tested by tests/pathsafety/wine_test.cpp.
#include "platform/windows/winerr.h"

#include <windows.h>

#include "common/format.h"
#include "common/utf8.h"

namespace wl {

namespace {

// Turns Win32 error codes and NTSTATUS values into Error values that carry the system's own
// message text. Both conversions get their text here, which asks for US English first and, if that
// yields nothing, leaves the choice of language to the system. They put in a numbered text when
// the result is empty. Win32 codes are then sorted into the named kinds, while an NTSTATUS keeps
// just its number and text.
std::string messageText(DWORD flags, HMODULE module, DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) {
        n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
    std::string text;
    if (n > 0 && buf) {
        std::u16string w(buf, buf + n);
        text = utf8::fromUTF16(w);
        // System messages usually end in a full stop and a line break, so "Access is denied.\r\n"
        // becomes "Access is denied" and can stand inside a longer message.
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buf) LocalFree(buf);
    return text;
}

}  // namespace

Error winError(uint32_t code) {
    std::string text = messageText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
    if (text.empty()) text = sprintf("Winapi error #%d", code);
    // Several codes fold into one named error, but the original code stays in the value, so no
    // detail is lost.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return Error(std::make_shared<KindError>(ErrNotExist, static_cast<long>(code), text));
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD:
            return Error(std::make_shared<KindError>(ErrPermission, static_cast<long>(code), text));
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return Error(std::make_shared<KindError>(ErrExist, static_cast<long>(code), text));
        default: return Error(std::make_shared<SysError>(static_cast<long>(code), text));
    }
}

Error ntError(uint32_t status) {
    std::string text = messageText(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(L"ntdll.dll"), status);
    if (text.empty()) text = sprintf("NTSTATUS 0x%08X", status);
    return Error(std::make_shared<SysError>(static_cast<long>(status), text));
}

}  // namespace wl
