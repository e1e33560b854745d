// Procedures of ntdll.dll and kernel32.dll that the path-safety code looks
// up at run time (each once, on first use).
#pragma once

#include "platform/nt.h"

namespace wl::platform {

// The procedure's address, or nullptr when the system lacks it.
void* ntProc(NtProc which);
// No error when the procedure exists, else "<name>: ... not found in <dll>".
Error ntProcError(NtProc which);

// NtFsControlFile (reparse_win.cpp) and GetFinalPathNameByHandleW
// (linkrefusal_win.cpp), the entries of the native table kept beside their
// procedure look-ups.
NtStatus ntFsControl(NtHandle h, uint32_t code, size_t capacity, std::string& out);
bool finalPathProcAvailable();
uint32_t finalPathByHandle(NtHandle h, char16_t* buf, uint32_t capacity, uint32_t flags, Error& err);

}  // namespace wl::platform
