// The reparse data of symbolic links and mount points (junctions), as
// FSCTL_GET_REPARSE_POINT returns it (REPARSE_DATA_BUFFER), decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace wl::platform {

constexpr uint32_t kTagNameSurrogate = 0x20000000;
constexpr uint32_t kTagMountPoint = 0xA0000003;
constexpr uint32_t kTagSymlink = 0xA000000C;

inline bool isNameSurrogateTag(uint32_t tag) { return (tag & kTagNameSurrogate) != 0; }

// One decoded link.
struct ReparseLink {
    uint32_t tag = 0;
    std::string target;     // the substitute name as stored (\??\D:\data, ..\other)
    bool relative = false;  // relative to the link's directory (symbolic links only)
};

extern const Error errNotALink;  // "not a symbolic link or junction"

// Decodes a reparse data buffer as FSCTL_GET_REPARSE_POINT returns it. Never
// reads outside data.
Error parseReparseData(std::string_view data, ReparseLink& out);

}  // namespace wl::platform
