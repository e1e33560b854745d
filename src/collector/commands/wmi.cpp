// Tested by tests/wmi/sim_test.cpp, tests/wmi/wine_test.cpp and tests/wmi/wmi_test.cpp.
#include "collector/commands/wmi.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "collect/log.h"
#include "common/format.h"
#include "common/jsonout.h"
#include "platform/thread.h"

namespace wl::commands {

// Runs WMI queries with a time limit and turns their rows into a Process record. Each query runs
// on a detached thread of its own, which hands its result over through a shared outcome, while the
// caller waits at most wmiQueryLimit, 10 seconds unless changed. createWMI is the step from query
// to record, and the HRESULT helpers read the COM codes out of an error.
std::chrono::milliseconds wmiQueryLimit{10000};

bool wmiHResult(const Error& err, uint32_t& hresult) {
    const ComError* c = err.as<ComError>();
    if (!c) return false;
    hresult = c->hresult;
    // DISP_E_EXCEPTION only says that the called object raised an exception; the scode, when set,
    // has the actual cause.
    if (hresult == DISP_E_EXCEPTION_HR && c->scode != 0) hresult = c->scode;
    return true;
}

bool isSFalse(const Error& err) {
    const ComError* c = err.as<ComError>();
    return c && c->hresult == S_FALSE_HR;
}

namespace {

// What the query thread hands back. Shared, so that a thread that finishes
// after the caller gave up writes into memory that still exists.
struct QueryOutcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
    WmiRows rows;
};

int64_t nowUnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Error WMIQueryIn(const std::string& ns, const std::string& query, WmiRows& out) {
    out.clear();
    auto outcome = std::make_shared<QueryOutcome>();
    auto exec = platform::wmi().wmiExec;  // the thread keeps its own copy
    try {
        platform::startDetached([outcome, exec, ns, query] {
            WmiRows rows;
            Error err;
            try {
                if (!exec) {
                    err = newError("WMI is not available in this build");
                } else {
                    err = exec(ns, query, rows);
                }
            } catch (const std::exception& e) {
                err = errorf("WMI query failed: %s", e.what());
            } catch (...) {
                err = newError("WMI query failed: unknown fault");
            }
            std::lock_guard<std::mutex> lock(outcome->mu);
            outcome->err = err;
            if (!err) outcome->rows = std::move(rows);
            outcome->done = true;
            outcome->cv.notify_all();
        });
    } catch (const std::exception& e) {
        return errorf("WMI query thread could not be started: %s", e.what());
    }
    std::unique_lock<std::mutex> lock(outcome->mu);
    if (!outcome->cv.wait_for(lock, wmiQueryLimit, [&] { return outcome->done; })) return newError("timeout");
    if (outcome->err) return outcome->err;
    out = std::move(outcome->rows);
    return {};
}

Error WMIQuery(const std::string& query, WmiRows& out) { return WMIQueryIn("", query, out); }

Process createWMI(const std::string& artifact, const std::string& query, const std::string& ns) {
    Process p = collector::NewProcess();
    p.Artifact = artifact;
    p.CommandLine = query;
    p.Name = "WMI";
    p.CreatedTime = collector::rfc3339Nano(nowUnixNanos());
    WmiRows rows;
    if (Error err = WMIQueryIn(ns, query, rows)) {
        p.AddError(err.message());
        return p;
    }
    for (const auto& row : rows) {
        Json r = Json::object();
        for (const auto& [name, text] : row) r[name] = text;
        p.WMI.push_back(std::move(r));
    }
    return p;
}

}  // namespace wl::commands
