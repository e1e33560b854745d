// The fixed values of the zip layout (application note, with WinZip AES):
// shared by the writer and by the archive verifier, which reads what the
// writer wrote.
#pragma once

#include <cstdint>

namespace wl::wlzip {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kMethodAES = 99;  // the compression method of an AES entry
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

}  // namespace wl::wlzip
