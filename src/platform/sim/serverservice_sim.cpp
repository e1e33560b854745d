// The Server service of the simulated host, from the "server_service"
// section of host.json:
//   "start", "end": {"state": ..., "start_type": ...}: the first reading of a
//   run answers "start", every later one "end" (default: "start");
//   "scm_error": the control manager cannot be read (state unknown);
//   "pipe_listed": whether the pipe srvsvc is listed; "pipe_error": the
//   listing fails.
// A host without the section has no Server service (not installed).
// Tested by tests/wmi/serverservice_test.cpp.
#include <mutex>

#include "platform/services.h"
#include "common/format.h"
#include "platform/sim/simhost.h"

namespace wl::platform {

namespace {

const Json* serviceSection() {
    const Json& d = sim::current().description;
    auto it = d.find("server_service");
    if (it == d.end() || !it->is_object()) return nullptr;
    return &*it;
}

// Readings made on each simulated root, so that the second one of a run is
// the end.
int readingNumber() {
    static std::mutex mu;
    static std::string root;
    static int n = 0;
    std::lock_guard<std::mutex> lock(mu);
    const std::string& cur = sim::current().root;
    if (cur != root) {
        root = cur;
        n = 0;
    }
    return n++;
}

}  // namespace

ServiceCalls systemServices() {
    platform::ServiceCalls calls;
    calls.serverServiceQuery = []() -> ServiceAnswer {
        const Json* s = serviceSection();
        int n = readingNumber();
        if (!s) return {"not_installed", "", {}};
        if (auto e = s->find("scm_error"); e != s->end() && e->is_string()) {
            return {"unknown", "", newError(e->get<std::string>())};
        }
        const Json* reading = nullptr;
        if (n > 0 && s->contains("end")) reading = &(*s)["end"];
        if (!reading && s->contains("start")) reading = &(*s)["start"];
        if (!reading || !reading->is_object()) return {"stopped", "demand", {}};
        return {reading->value("state", std::string("unknown")), reading->value("start_type", std::string()), {}};
    };
    calls.serverPipeQuery = [](bool& listed) -> Error {
        listed = false;
        const Json* s = serviceSection();
        if (!s) return {};
        if (auto e = s->find("pipe_error"); e != s->end() && e->is_string()) return newError(e->get<std::string>());
        listed = s->value("pipe_listed", false);
        return {};
    };
    return calls;
}

}  // namespace wl::platform
