// WMI over COM: one WQL query against a namespace of the local service, and
// whether the process runs elevated as CIM sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"

namespace wl::platform {

// One row of a result: property name -> value text.
using WmiRow = std::map<std::string, std::string>;
using WmiRows = std::vector<WmiRow>;

// A value as the COM client hands it over, before it becomes text.
struct WmiValue {
    enum Kind { Empty, Null, Int, Uint, Bool, String, Float, Array, Other } kind = Empty;
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    double f = 0;
    std::string s;

    static WmiValue ofInt(int64_t v) {
        WmiValue x;
        x.kind = Int;
        x.i = v;
        return x;
    }
    static WmiValue ofUint(uint64_t v) {
        WmiValue x;
        x.kind = Uint;
        x.u = v;
        return x;
    }
    static WmiValue ofBool(bool v) {
        WmiValue x;
        x.kind = Bool;
        x.b = v;
        return x;
    }
    static WmiValue ofFloat(double v) {
        WmiValue x;
        x.kind = Float;
        x.f = v;
        return x;
    }
    static WmiValue ofString(std::string v) {
        WmiValue x;
        x.kind = String;
        x.s = std::move(v);
        return x;
    }
    static WmiValue of(Kind k) {
        WmiValue x;
        x.kind = k;
        return x;
    }
};

// The text of a value: integers in decimal, booleans true/false, strings as
// they are, floating point in its shortest form; empty, null, arrays and
// every other kind give empty text.
std::string wmiValueText(const WmiValue& v);

// The namespace of a query without one.
extern const char* const kDefaultWMINamespace;  // "root\cimv2"

// A failure of the COM client: the HRESULT of the failing call and, for
// DISP_E_EXCEPTION, the exception's scode (0 when there is none).
class ComError : public ErrorImpl {
public:
    ComError(uint32_t hresult, uint32_t scode, std::string text)
        : hresult(hresult), scode(scode), text(std::move(text)) {}
    std::string message() const override { return text; }
    uint32_t hresult;
    uint32_t scode;
    std::string text;
};
inline Error comError(uint32_t hresult, std::string text, uint32_t scode = 0) {
    return Error(std::make_shared<ComError>(hresult, scode, std::move(text)));
}

constexpr uint32_t WBEM_E_ACCESS_DENIED = 0x80041003;
constexpr uint32_t WBEM_E_INVALID_NAMESPACE = 0x8004100E;
constexpr uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
constexpr uint32_t WBEM_E_INVALID_QUERY = 0x80041017;
constexpr uint32_t E_ACCESSDENIED_HR = 0x80070005;
constexpr uint32_t DISP_E_EXCEPTION_HR = 0x80020009;
constexpr uint32_t S_FALSE_HR = 1;

struct WmiCalls {
    // Connects to the namespace (empty: the default), runs the query and
    // converts every row. Runs on the calling thread and initialises COM on
    // it. Errors carry a ComError where the COM client failed.
    std::function<Error(const std::string& ns, const std::string& query, WmiRows& out)> wmiExec;
    // Whether the process token is elevated; known is false when the system
    // could not tell.
    std::function<void(bool& elevated, bool& known)> cimElevation;
};

WmiCalls& wmi();
// platform/windows/wmi_win.cpp, platform/sim/wmi_sim.cpp.
WmiCalls systemWmi();

}  // namespace wl::platform
