// Tested by tests/wmi/gate_test.cpp, tests/wmi/sim_test.cpp and tests/wmi/wine_test.cpp.
#include "collector/commands/cim.h"

#include <chrono>
#include <optional>

#include "collect/log.h"
#include "collector/commands/command.h"
#include "common/format.h"

namespace wl::commands {

const char* const kCIMProbeQuery = "SELECT Manufacturer FROM Win32_BIOS";
const char* const kCIMDescription =
    "CIM / WMI access of the COMMAND sources with the cim attribute (issue #77), tested once with one query under the "
    "collector's account. When it is denied to a collector that is not elevated, cim: required commands are not run "
    "and cim: optional commands run without their CIM queries, instead of waiting about 5-11 s per denied query. An "
    "elevated collector always runs every command.";

std::function<CimProbeResult()> cimProbe = [] { return platformCIMProbe(); };
std::function<Error(const std::string& query, WmiRows& out)> cimQuery = [](const std::string& query, WmiRows& out) {
    return WMIQuery(query, out);
};

namespace {

std::mutex cimMu;
std::optional<CimReport> cimState;  // guarded by cimMu

int64_t nowUnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

OrderedJson commandsJSON(const std::vector<CimCommand>& list) {
    OrderedJson a = OrderedJson::array();
    for (const auto& c : list) {
        OrderedJson o = OrderedJson::object();
        o["artifact"] = c.Artifact;
        o["command_line"] = c.CommandLine;
        a.push_back(std::move(o));
    }
    return a;
}

// This run's report, probing first when there is none yet. The caller holds
// cimMu.
CimReport& cimProbedLocked() {
    if (cimState) return *cimState;
    CimProbeResult probe;
    try {
        probe = cimProbe();
    } catch (const std::exception& e) {
        probe.Status = "unavailable";
        probe.Error = sprintf("probe failed: %s", e.what());
    }
    CimReport r;
    r.Description = kCIMDescription;
    r.Status = probe.Status;
    r.Reason = cimReason(probe.Status);
    r.Probe = probe;
    cimState = r;
    std::string detail;
    if (!probe.Error.empty() && !probe.HResult.empty()) {
        detail = ", " + probe.HResult + " " + probe.Error;
    } else if (!probe.Error.empty()) {
        detail = ", " + probe.Error;
    }
    logf("CIM probe: %s in %.1f s (%s%s, token elevated: %s): %s", probe.Status, probe.Seconds, probe.Query, detail,
         probe.TokenElevated, r.Reason);
    return *cimState;
}

}  // namespace

OrderedJson CimProbeResult::toJSON() const {
    OrderedJson j = OrderedJson::object();
    if (!Namespace.empty()) j["namespace"] = Namespace;
    if (!Query.empty()) j["query"] = Query;
    if (!Error.empty()) j["error"] = Error;
    if (!HResult.empty()) j["hresult"] = HResult;
    j["seconds"] = Seconds;
    if (!TokenElevated.empty()) j["token_elevated"] = TokenElevated;
    return j;
}

OrderedJson CimReport::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["description"] = Description;
    j["status"] = Status;
    j["reason"] = Reason;
    j["probe"] = Probe.toJSON();
    j["not_run"] = commandsJSON(NotRun);
    j["without_cim"] = commandsJSON(WithoutCIM);
    return j;
}

std::string cimReason(const std::string& status) {
    if (status == "available") return "CIM / WMI is readable: every COMMAND source ran as usual";
    if (status == "denied") {
        return "CIM / WMI access is denied to this collector's account, which is not elevated (typically a standard "
               "user on a network logon): COMMAND sources with cim: required were not run (not_run), the ones with "
               "cim: optional ran with WL_CIM=denied and left their CIM queries out (without_cim). Run the collector "
               "as an administrator or in an interactive logon to get their output.";
    }
    if (status == "denied_elevated") {
        return "NOTABLE: CIM / WMI (root\\cimv2) access is denied although the collector runs elevated (or its "
               "elevation could not be read): every COMMAND source ran as usual. An administrator is not denied "
               "root\\cimv2 by default; check whether the WMI namespace security of this host was changed (WMI "
               "persistence and scheduled tasks may be hidden).";
    }
    if (status == "not_supported") return "CIM / WMI exists only on Windows: every COMMAND source ran as usual";
    return "the probe failed without an access denied (see probe.error): every COMMAND source ran as usual";
}

std::string classifyCIMProbe(const Error& err, uint32_t hresult, bool known) {
    if (!err) return "available";
    if (known && (hresult == WBEM_E_ACCESS_DENIED || hresult == E_ACCESSDENIED_HR)) return "denied";
    return "unavailable";
}

std::string cimElevationLabel(bool elevated, bool known) {
    if (!known) return "unknown";
    return elevated ? "yes" : "no";
}

double cimSecondsSince(std::chrono::steady_clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(ms) / 1000.0;
}

CimProbeResult platformCIMProbe() {
    auto start = std::chrono::steady_clock::now();
    WmiRows rows;
    Error err = cimQuery(kCIMProbeQuery, rows);
    CimProbeResult r;
    r.Seconds = cimSecondsSince(start);
    r.Namespace = kDefaultWMINamespace;
    r.Query = kCIMProbeQuery;
    uint32_t hr = 0;
    bool known = err && wmiHResult(err, hr);
    bool elevated = false, elevationKnown = false;
    platform::wmi().cimElevation(elevated, elevationKnown);
    r.TokenElevated = cimElevationLabel(elevated, elevationKnown);
    r.Status = classifyCIMProbe(err, hr, known);
    if (r.Status == "denied" && (elevated || !elevationKnown)) r.Status = "denied_elevated";
    if (err) r.Error = err.message();
    if (known) r.HResult = sprintf("0x%08X", hr);
    return r;
}

CimUse cimPlan(const std::string& artifact, const CommandSource& src) {
    if (src.cim != "required" && src.cim != "optional") return {};
    std::lock_guard<std::mutex> lock(cimMu);
    CimReport& report = cimProbedLocked();
    if (report.Status != "denied") return {};
    CimCommand c{artifact, commandLine(src.cmd, src.args)};
    CimUse use;
    if (src.cim == "required") {
        report.NotRun.push_back(c);
        use.notRun = true;
        use.mark = "not_run";
    } else {
        report.WithoutCIM.push_back(c);
        use.env = {"WL_CIM=denied"};
        use.mark = "without_cim";
    }
    return use;
}

Process cimNotRunProcess(const std::string& artifact, const CommandSource& src) {
    Process p = collector::NewProcess();
    p.Artifact = artifact;
    p.Name = src.cmd;
    p.CommandLine = commandLine(src.cmd, src.args);
    p.CreatedTime = collector::rfc3339Nano(nowUnixNanos());
    p.CIM = "not_run";
    p.AddError(
        "not run: CIM / WMI access is denied to the collector and this command (cim: required) only queries CIM / WMI "
        "(summary/cim.json, issue #77)");
    return p;
}

bool CIMReport(std::string& out) {
    std::lock_guard<std::mutex> lock(cimMu);
    if (!cimState) return false;
    try {
        out = jsonIndent(cimState->toJSON());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void resetCIM() {
    std::lock_guard<std::mutex> lock(cimMu);
    cimState.reset();
}

void installCIMGate() {
    cimGate.plan = cimPlan;
    cimGate.notRunProcess = cimNotRunProcess;
}

}  // namespace wl::commands
