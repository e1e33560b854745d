// WMI of the simulated host, from the "wmi" section of host.json:
//   "access_denied": every query fails as WMI does for an account it denies;
//   "elevated": true, false or null (not readable); absent: the host's admin;
//   "namespaces": the namespaces besides root\cimv2;
//   "queries": query text -> list of rows (objects of property -> value);
//   "errors": query text -> {"hresult": number, "error": text}.
// A host without the section has no WMI: every query fails.
// Tested by tests/wmi/sim_test.cpp.
#include <cctype>

#include "platform/wmi.h"
#include "common/format.h"
#include "platform/sim/simhost.h"

namespace wl::platform {

namespace {

std::string lowerASCII(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

WmiValue simValue(const Json& v) {
    if (v.is_null()) return WmiValue::of(WmiValue::Null);
    if (v.is_boolean()) return WmiValue::ofBool(v.get<bool>());
    if (v.is_number_unsigned()) return WmiValue::ofUint(v.get<uint64_t>());
    if (v.is_number_integer()) return WmiValue::ofInt(v.get<int64_t>());
    if (v.is_number_float()) return WmiValue::ofFloat(v.get<double>());
    if (v.is_string()) return WmiValue::ofString(v.get<std::string>());
    if (v.is_array()) return WmiValue::of(WmiValue::Array);
    return WmiValue::of(WmiValue::Other);
}

bool knownNamespace(const Json& wmi, const std::string& ns) {
    std::string want = lowerASCII(ns.empty() ? kDefaultWMINamespace : ns);
    if (want == lowerASCII(kDefaultWMINamespace)) return true;
    auto it = wmi.find("namespaces");
    if (it == wmi.end() || !it->is_array()) return false;
    for (const auto& n : *it)
        if (n.is_string() && lowerASCII(n.get<std::string>()) == want) return true;
    return false;
}

}  // namespace

WmiCalls systemWmi() {
    WmiCalls calls;
    calls.wmiExec = [](const std::string& ns, const std::string& query, WmiRows& out) -> Error {
        out.clear();
        const Json& d = sim::current().description;
        auto w = d.find("wmi");
        if (w == d.end() || !w->is_object()) return newError("WMI is not available on this host");
        const Json& wmi = *w;
        if (wmi.value("access_denied", false)) {
            // As the scripting client reports it: an exception whose scode is
            // the access denied of WMI.
            return comError(DISP_E_EXCEPTION_HR, "Exception occurred. (SWbemLocator: Access denied )",
                            WBEM_E_ACCESS_DENIED);
        }
        if (!knownNamespace(wmi, ns)) return comError(WBEM_E_INVALID_NAMESPACE, "ConnectServer: Invalid namespace");
        if (auto e = wmi.find("errors"); e != wmi.end() && e->is_object() && e->contains(query)) {
            const Json& f = (*e)[query];
            uint32_t hr = f.value("hresult", uint32_t{0x80041001});
            return comError(hr, "ExecQuery: " + f.value("error", std::string("Generic failure")));
        }
        auto q = wmi.find("queries");
        if (q == wmi.end() || !q->is_object() || !q->contains(query))
            return comError(WBEM_E_INVALID_QUERY, "ExecQuery: Invalid query");
        const Json& rows = (*q)[query];
        if (!rows.is_array()) return comError(WBEM_E_INVALID_QUERY, "ExecQuery: Invalid query");
        for (const auto& r : rows) {
            if (!r.is_object()) continue;
            WmiRow row;
            for (auto it = r.begin(); it != r.end(); ++it) row[it.key()] = wmiValueText(simValue(it.value()));
            out.push_back(std::move(row));
        }
        return {};
    };
    calls.cimElevation = [](bool& elevated, bool& known) {
        const sim::Host& h = sim::current();
        elevated = h.admin;
        known = true;
        auto w = h.description.find("wmi");
        if (w == h.description.end() || !w->is_object()) return;
        auto e = w->find("elevated");
        if (e == w->end()) return;
        if (e->is_boolean()) {
            elevated = e->get<bool>();
        } else {
            elevated = false;
            known = false;
        }
    };
    return calls;
}

}  // namespace wl::platform
