// The Server service guard: the state of LanmanServer at the start and at
// the end of the collection, and whether it changed
// (summary/server_service.json).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/jsonout.h"
#include "platform/services.h"

namespace wl::commands {

using platform::ServiceAnswer;
using platform::serviceStartTypeName;
using platform::serviceStateName;

extern const char* const kServerServiceName;  // "LanmanServer"
extern const char* const kServerServiceDescription;

// One reading.
struct ServerServiceState {
    std::string Time;
    std::string State;      // stopped ... paused, not_installed, unknown
    std::string StartType;  // boot, system, auto, demand, disabled, or empty
    std::string DecidedBy;  // scm, srvsvc_pipe, none
    std::string Error;

    OrderedJson toJSON() const;
};

struct ServerServiceSummary {
    std::string Description;
    std::string Service;
    ServerServiceState Start;
    std::optional<ServerServiceState> End;
    bool Changed = false;
    std::string Note;

    OrderedJson toJSON() const;
};

void RecordServerServiceStart();
void RecordServerServiceEnd();
// summary/server_service.json; false when there was no start reading.
bool ServerServiceReport(std::string& out);
// Forgets the report of an earlier run.
void resetServerService();

ServerServiceState readServerService();
void compareServerService(const ServerServiceState& start, const ServerServiceState& end, bool& changed,
                          std::string& note);
std::string describeServerService(const ServerServiceState& s);

}  // namespace wl::commands
