// The CIM gate in front of COMMAND sources: one probe of WMI access per run
// decides whether commands marked cim: required run at all and whether
// commands marked cim: optional run with WL_CIM=denied; the probe and what
// it decided become summary/cim.json.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collector/commands/command_source.h"
#include "collector/records.h"
#include "collector/commands/wmi.h"
#include "common/jsonout.h"

namespace wl::commands {

extern const char* const kCIMProbeQuery;  // "SELECT Manufacturer FROM Win32_BIOS"
extern const char* const kCIMDescription;

// The outcome of the probe.
struct CimProbeResult {
    std::string Status;  // available, denied, denied_elevated, unavailable (not_supported)
    std::string Namespace;
    std::string Query;
    std::string Error;
    std::string HResult;  // "0x%08X", when known
    double Seconds = 0;
    std::string TokenElevated;  // yes, no, unknown

    OrderedJson toJSON() const;
};

// One command the gate acted on.
struct CimCommand {
    std::string Artifact;
    std::string CommandLine;
};

struct CimReport {
    std::string Description;
    std::string Status;
    std::string Reason;
    CimProbeResult Probe;
    std::vector<CimCommand> NotRun;
    std::vector<CimCommand> WithoutCIM;

    OrderedJson toJSON() const;
};

// Replaceable operations: the probe, the query it runs and the token's
// elevation (elevated, known).
extern std::function<CimProbeResult()> cimProbe;
extern std::function<Error(const std::string& query, WmiRows& out)> cimQuery;

// The gate's plan for one command (see CimUse).
CimUse cimPlan(const std::string& artifact, const CommandSource& src);
// The record of a command the gate skipped.
Process cimNotRunProcess(const std::string& artifact, const CommandSource& src);
// summary/cim.json; false when no probe ran in this run.
bool CIMReport(std::string& out);
// Forgets the report of an earlier run.
void resetCIM();
// Installs cimPlan and cimNotRunProcess as the command runner's gate.
void installCIMGate();

// The probe of this build: the query, its HRESULT and the token.
CimProbeResult platformCIMProbe();
std::string classifyCIMProbe(const Error& err, uint32_t hresult, bool known);
std::string cimElevationLabel(bool elevated, bool known);
std::string cimReason(const std::string& status);
// Elapsed time cut to whole milliseconds, in seconds.
double cimSecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace wl::commands
