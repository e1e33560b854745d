// Windows error codes as error values.
#pragma once

#include <cstdint>

#include "common/errors.h"

namespace wl {

// The error for a Win32 error code, with the system's message text; the
// common codes are also the named errors (ErrNotExist, ErrPermission, ...).
Error winError(uint32_t code);
// The error for an NTSTATUS, with its text from ntdll's message table.
Error ntError(uint32_t status);

}  // namespace wl
