// WMI queries: one WQL query against the local WMI service, run on a thread
// of its own with a time limit, its rows stored in a Process record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collector/records.h"
#include "common/errors.h"

namespace wl {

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

    static WmiValue ofInt(int64_t v) { WmiValue x; x.kind = Int; x.i = v; return x; }
    static WmiValue ofUint(uint64_t v) { WmiValue x; x.kind = Uint; x.u = v; return x; }
    static WmiValue ofBool(bool v) { WmiValue x; x.kind = Bool; x.b = v; return x; }
    static WmiValue ofFloat(double v) { WmiValue x; x.kind = Float; x.f = v; return x; }
    static WmiValue ofString(std::string v) { WmiValue x; x.kind = String; x.s = std::move(v); return x; }
    static WmiValue of(Kind k) { WmiValue x; x.kind = k; return x; }
};

// The text of a value: integers in decimal, booleans true/false, strings as
// they are, floating point in its shortest form; empty, null, arrays and
// every other kind give empty text.
std::string wmiValueText(const WmiValue& v);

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
Error comError(uint32_t hresult, std::string text, uint32_t scode = 0);

constexpr uint32_t WBEM_E_ACCESS_DENIED = 0x80041003;
constexpr uint32_t WBEM_E_INVALID_NAMESPACE = 0x8004100E;
constexpr uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
constexpr uint32_t WBEM_E_INVALID_QUERY = 0x80041017;
constexpr uint32_t E_ACCESSDENIED_HR = 0x80070005;
constexpr uint32_t DISP_E_EXCEPTION_HR = 0x80020009;
constexpr uint32_t S_FALSE_HR = 1;

// The namespace of a query without one.
extern const char* const kDefaultWMINamespace;  // "root\cimv2"

// The platform's query: connects to the namespace (empty: the default),
// runs the query and converts every row. Runs on the calling thread and
// initialises COM on it. Errors carry a ComError where the COM client
// failed.
extern std::function<Error(const std::string& ns, const std::string& query, WmiRows& out)> wmiExec;

// How long WMIQuery waits for one query (10 s).
extern std::chrono::milliseconds wmiQueryLimit;

// One query on a new thread of its own; gives up with "timeout" after
// wmiQueryLimit, leaving the thread to finish on its own.
Error WMIQuery(const std::string& query, WmiRows& out);
Error WMIQueryIn(const std::string& ns, const std::string& query, WmiRows& out);

// The HRESULT of a COM client's error (the exception's scode for
// DISP_E_EXCEPTION when it has one); false when the error is not one.
bool wmiHResult(const Error& err, uint32_t& hresult);
// Whether the error is S_FALSE (COM already initialised on the thread).
bool isSFalse(const Error& err);

// The record of one WMI source: the rows, or the query's error.
Process createWMI(const std::string& artifact, const std::string& query, const std::string& ns = "");

}  // namespace wl
