// Procedures of system DLLs looked up at run time: the one idiom for
// everything newer than Windows XP (or not always present), so that a
// missing procedure gives its caller's stated fallback instead of a program
// that does not start.
#pragma once

#include <windows.h>

namespace wl::win {

// A system DLL (a bare file name such as "advapi32.dll"): the module
// already loaded into the process, else the file of that name in the system
// directory, loaded from there only (never from the program's folder, the
// working directory or PATH, where a planted copy could wait). nullptr when
// it cannot be loaded, or when `load` is false and it is not loaded.
HMODULE systemModule(const char* dll, bool load = true);

// The address of procedure `name` of the system DLL `dll`, or nullptr when
// the DLL or the procedure is missing.
void* systemProc(const char* dll, const char* name);

template <class Fn>
Fn systemProcAs(const char* dll, const char* name) {
    return reinterpret_cast<Fn>(systemProc(dll, name));
}

}  // namespace wl::win
