// Tested by tests/collect/driver_test.cpp, tests/wmi/serverservice_test.cpp and tests/wmi/sim_test.cpp.
#include "collector/commands/serverservice.h"

#include <chrono>
#include <mutex>

#include "collect/log.h"
#include "collector/records.h"
#include "common/format.h"

namespace wl::commands {

// Reads the state of the Windows Server service when the collection starts and again when it ends,
// and keeps both readings in one summary with a verdict on whether they differ. A reading asks the
// service control manager first and turns to the srvsvc pipe only when that gives no known state.
// The start has to be recorded first, since an end without a start is ignored. The summary is
// shared under a mutex, which is released while the system is queried and while log lines are
// written.
const char* const kServerServiceName = "LanmanServer";
const char* const kServerServiceDescription =
    "The state of the Windows Server service (LanmanServer, the SMB server) when the collection started and when it "
    "ended (issue #127). The collector is read-only: the sources that would start a stopped Server service (the WMI "
    "classes Win32_OperatingSystem and Win32_ComputerSystem, systeminfo, gpresult, Get-SmbShare, net session) check "
    "it first and, when it is not running or its state cannot be read, use other sources or record that they were "
    "not run. A standard user on a network logon (ssh, an agent) cannot read the SCM state; then the listing of the "
    "srvsvc named pipe decides (decided_by srvsvc_pipe: listed = running, not listed = stopped).";

namespace {

const char* const kNoEndNote = "the collection did not end normally (no reading at the end)";

std::mutex serverServiceMu;
std::optional<ServerServiceSummary> serverServiceRec;  // guarded by serverServiceMu

std::string nowSeconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return collector::rfc3339(s.count(), 0);
}

}  // namespace

OrderedJson ServerServiceState::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["time"] = Time;
    j["state"] = State;
    if (!StartType.empty()) j["start_type"] = StartType;
    j["decided_by"] = DecidedBy;
    if (!Error.empty()) j["error"] = Error;
    return j;
}

OrderedJson ServerServiceSummary::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["description"] = Description;
    j["service"] = Service;
    j["start"] = Start.toJSON();
    // Without an end reading the key is still written, as null, whereas an empty start type or
    // error leaves its key out.
    j["end"] = End ? End->toJSON() : OrderedJson(nullptr);
    j["changed"] = Changed;
    j["note"] = Note;
    return j;
}

ServerServiceState readServerService() {
    ServiceAnswer a;
    try {
        a = platform::services().serverServiceQuery();
    } catch (const std::exception& e) {
        // An exception becomes an unknown state with an error, so the pipe is still tried below.
        a = ServiceAnswer{"unknown", "", errorf("service query failed: %s", e.what())};
    }
    ServerServiceState s;
    s.Time = nowSeconds();
    s.State = a.state.empty() ? "unknown" : a.state;
    s.StartType = a.startType;
    s.DecidedBy = "scm";
    if (a.err) s.Error = a.err.message();
    // Every known state is final here, including stopped and not_installed. An error that came
    // with an unknown state stays in the reading even if the pipe then decides.
    if (s.State != "unknown") return s;
    bool listed = false;
    Error perr;
    try {
        perr = platform::services().serverPipeQuery(listed);
    } catch (const std::exception& e) {
        perr = errorf("pipe listing failed: %s", e.what());
    }
    if (perr) {
        s.DecidedBy = "none";
        std::string msg = "srvsvc pipe: " + perr.message();
        // Both failures are kept, for example "access denied; srvsvc pipe: not found", and the
        // state stays unknown.
        s.Error = s.Error.empty() ? msg : s.Error + "; " + msg;
        return s;
    }
    s.DecidedBy = "srvsvc_pipe";
    s.State = listed ? "running" : "stopped";
    // The pipe listing tells only running from stopped, so no start type may be claimed with it.
    s.StartType.clear();
    return s;
}

std::string describeServerService(const ServerServiceState& s) {
    std::string out = s.State;
    if (!s.StartType.empty()) out += " (start type " + s.StartType + ")";
    if (s.DecidedBy == "srvsvc_pipe") out += " (by the srvsvc pipe; the SCM state is not readable)";
    if (!s.Error.empty()) out += ": " + s.Error;
    return out;
}

void compareServerService(const ServerServiceState& start, const ServerServiceState& end, bool& changed,
                          std::string& note) {
    // changed is false here because nothing could be compared, not because nothing changed; only
    // the note tells the two apart.
    if (start.State == "unknown" || end.State == "unknown") {
        changed = false;
        note = "the state could not be read at the start or at the end (see error): whether it changed is not known";
        return;
    }
    // Start types count only when both are known. Running with auto and then running with demand
    // is a change, but running with auto and then running as decided by the pipe, which has no
    // start type, is not.
    if (start.State == end.State &&
        (start.StartType == end.StartType || start.StartType.empty() || end.StartType.empty())) {
        changed = false;
        note = "unchanged: " + start.State + " at the start and at the end of the collection";
        return;
    }
    changed = true;
    note = "CHANGED during the collection: " + describeServerService(start) + " at the start, " +
           describeServerService(end) +
           " at the end. The collector is meant to leave the Server service as it was "
           "(issue #127); check the System log (events 7036 and 7040 of the Server service) and the collection log "
           "for the "
           "time and the cause (another program or an administrator may also have started it).";
}

void RecordServerServiceStart() {
    ServerServiceState s = readServerService();
    {
        std::lock_guard<std::mutex> lock(serverServiceMu);
        // Built anew each time, so a second start also discards the end reading and verdict of the
        // earlier one.
        ServerServiceSummary r;
        r.Description = kServerServiceDescription;
        r.Service = kServerServiceName;
        r.Start = s;
        r.Changed = false;
        // Stands until RecordServerServiceEnd replaces it, so a report made without an end reading
        // explains itself.
        r.Note = kNoEndNote;
        serverServiceRec = r;
    }
    logf("Server service (%s) at the start of the collection: %s", kServerServiceName, describeServerService(s));
}

void RecordServerServiceEnd() {
    {
        std::lock_guard<std::mutex> lock(serverServiceMu);
        // Without a start there is nothing to compare with, and the service is not queried at all.
        if (!serverServiceRec) return;
    }
    ServerServiceState s = readServerService();
    bool changed = false;
    std::string note;
    {
        std::lock_guard<std::mutex> lock(serverServiceMu);
        // Checked again because the lock was released during the reading, and resetServerService
        // may have emptied the summary meanwhile.
        if (!serverServiceRec) return;
        compareServerService(serverServiceRec->Start, s, changed, note);
        serverServiceRec->End = s;
        serverServiceRec->Changed = changed;
        serverServiceRec->Note = note;
    }
    // Uses the local copies of the verdict and note, so the lock is not needed for logging.
    if (changed) {
        logf("WARNING: Server service (%s) at the end of the collection: %s; %s", kServerServiceName,
             describeServerService(s), note);
    } else {
        logf("Server service (%s) at the end of the collection: %s (%s)", kServerServiceName, describeServerService(s),
             note);
    }
}

// Returns false both without a start reading and when the JSON cannot be produced; out is then
// left as it was.
bool ServerServiceReport(std::string& out) {
    std::lock_guard<std::mutex> lock(serverServiceMu);
    if (!serverServiceRec) return false;
    try {
        out = jsonIndent(serverServiceRec->toJSON());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void resetServerService() {
    std::lock_guard<std::mutex> lock(serverServiceMu);
    serverServiceRec.reset();
}

}  // namespace wl::commands
