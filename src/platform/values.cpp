// The values that the hosts share: errors and names of the platform's
// contracts, and the text of a WMI value. Tested by tests/wmi/wmi_test.cpp and
// tests/commands/codepage_test.cpp.
#include "common/jsonout.h"
#include "platform/console.h"
#include "platform/services.h"
#include "platform/wmi.h"

namespace wl::platform {

const Error errCodePageConversionFails = newError("MultiByteToWideChar failed");

const char* const kDefaultWMINamespace = "root\\cimv2";

// Kinds without a case of their own end in the default branch and give empty text, as does a
// number for which jsonNumber answers "null".
std::string wmiValueText(const WmiValue& v) {
    switch (v.kind) {
        case WmiValue::Int: return std::to_string(static_cast<long long>(v.i));
        case WmiValue::Uint: return std::to_string(static_cast<unsigned long long>(v.u));
        case WmiValue::Bool: return v.b ? "true" : "false";
        case WmiValue::String: return v.s;
        case WmiValue::Float: {
            std::string s = jsonNumber(v.f);
            return s == "null" ? std::string() : s;
        }
        default: return {};
    }
}

std::string serviceStateName(uint32_t state) {
    static const char* const names[] = {"stopped",          "start_pending", "stop_pending", "running",
                                        "continue_pending", "pause_pending", "paused"};
    // States count from 1 but the array from 0, so state 4 reads names[3], "running". The lower
    // bound matters as much as the upper: state 0 would wrap to a huge index.
    if (state >= 1 && state <= 7) return names[state - 1];
    return "unknown";
}

std::string serviceStartTypeName(uint32_t startType) {
    static const char* const names[] = {"boot", "system", "auto", "demand", "disabled"};
    // Start types count from 0 and index the array directly: 2 gives "auto". From 5 up the answer
    // is empty text, not "unknown" as for states.
    if (startType < 5) return names[startType];
    return {};
}

}  // namespace wl::platform
