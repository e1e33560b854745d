// Procedures of ntdll.dll and kernel32.dll that the path-safety code looks
// up at run time (each once, on first use).
#pragma once

#include "collector/pathsafety/nofollow.h"

namespace wl::collector {

// The procedure's address, or nullptr when the system lacks it.
void* ntProc(NtProc which);
// No error when the procedure exists, else "<name>: ... not found in <dll>".
Error ntProcError(NtProc which);

}  // namespace wl::collector
