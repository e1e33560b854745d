// The Server service guard over fake control-manager and pipe answers.
#include <gtest/gtest.h>

#include "collect/log.h"
#include "collector/commands/serverservice.h"
#include "common/io.h"
#include "platform/override.h"
#include "platform/services.h"

namespace wl {

using namespace commands;
namespace {

// Scripts the control manager and pipe answers, then checks what the guard of the Server service
// reports and logs. A test installs its answers, records the start and then the end, and reads the
// report as JSON; some tests take a single reading directly. The guard keeps its readings between
// calls, so the fixture clears them before and after a test, and the table test clears them again
// for each row. The end reading depends on an earlier start reading: without one nothing is
// queried and there is no report.
const char* const kClosing =
    " at the end. The collector is meant to leave the Server service as it was (issue #127); check the System log "
    "(events 7036 and 7040 of the Server service) and the collection log for the time and the cause (another program "
    "or an administrator may also have started it).";

class ServerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetServerService();
        resetLoggingForTest();
        // The logging gets the address of a fixture member, so TearDown resets it while that
        // member still exists.
        addLogger(&log);
    }
    void TearDown() override {
        resetServerService();
        resetLoggingForTest();
    }
    // The control manager answers the readings in turn (the last one
    // repeats); the pipe listing answers with listed or fails with pipeErr.
    void fake(std::vector<ServiceAnswer> answers, bool listed = false, Error pipeErr = {}) {
        // The counter lives on the heap so that copies of the callback advance the same count.
        // With two answers the indexes run 0, 1, 1. The list must hold at least one answer: with
        // none, size() - 1 wraps around and the index is out of range.
        auto n = std::make_shared<size_t>(0);
        platform::services().serverServiceQuery = [answers, n] {
            size_t i = std::min(*n, answers.size() - 1);
            ++*n;
            return answers[i];
        };
        // The callback keeps a pointer to the fixture. That holds because services_ is the last
        // member, so it is destroyed first and puts the old calls back while pipeQueries still
        // exists.
        platform::services().serverPipeQuery = [listed, pipeErr, this](bool& l) {
            ++pipeQueries;
            l = listed;
            return pipeErr;
        };
    }
    Json report() {
        std::string out;
        // EXPECT is used because ASSERT cannot leave a function that returns a value. After a
        // failure the parse below still runs.
        EXPECT_TRUE(ServerServiceReport(out));
        return Json::parse(out);
    }
    StringWriter log;
    // Calling fake() again does not set this back to zero, so it counts over a whole test.
    int pipeQueries = 0;

private:
    // The service calls come back after TearDown.
    platform::ScopedOverride<platform::ServiceCalls> services_{platform::services()};
};

TEST_F(ServerServiceTest, StartAndEndReadings) {
    const Error denied = newError("Access is denied.");
    struct Case {
        const char* name;
        std::vector<ServiceAnswer> answers;
        bool listed;
        Error pipeErr;
        bool changed;
        // Null marks the rows that changed. Their longer text is compared in
        // ChangedNoteAndWarning.
        const char* note;
        const char* endState;
        const char* decidedBy;
    };
    // A row with one answer gives the same reading at the start and at the end. A start type that
    // is empty at the end does not count as a change, while disabled turning into demand does,
    // even though the state stays stopped. In the last two rows the control manager gives no
    // state, so the pipe listing decides, or nothing does.
    const Case cases[] = {
        {"stopped to running",
         {{"stopped", "demand", {}}, {"running", "demand", {}}},
         false,
         {},
         true,
         nullptr,
         "running",
         "scm"},
        {"running to running",
         {{"running", "auto", {}}},
         false,
         {},
         false,
         "unchanged: running at the start and at the end of the collection",
         "running",
         "scm"},
        {"stopped, start type lost at the end",
         {{"stopped", "demand", {}}, {"stopped", "", {}}},
         false,
         {},
         false,
         "unchanged: stopped at the start and at the end of the collection",
         "stopped",
         "scm"},
        {"start type changed",
         {{"stopped", "disabled", {}}, {"stopped", "demand", {}}},
         false,
         {},
         true,
         nullptr,
         "stopped",
         "scm"},
        {"not installed",
         {{"not_installed", "", {}}},
         false,
         {},
         false,
         "unchanged: not_installed at the start and at the end of the collection",
         "not_installed",
         "scm"},
        {"unreadable, the pipe is listed",
         {{"unknown", "", denied}},
         true,
         {},
         false,
         "unchanged: running at the start and at the end of the collection",
         "running",
         "srvsvc_pipe"},
        {"unreadable by both",
         {{"unknown", "", denied}},
         false,
         newError("The network path was not found."),
         false,
         "the state could not be read at the start or at the end (see error): whether it changed is not known",
         "unknown",
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous row's readings. Otherwise its end reading could still be there when
        // the report below expects null.
        resetServerService();
        fake(c.answers, c.listed, c.pipeErr);
        RecordServerServiceStart();
        // Taken between the two readings, this is the report of a collection that was cut short:
        // the end is null and no change is claimed.
        Json before = report();
        EXPECT_TRUE(before["end"].is_null());
        EXPECT_EQ(before["note"], "the collection did not end normally (no reading at the end)");
        EXPECT_EQ(before["changed"], false);
        RecordServerServiceEnd();
        Json r = report();
        EXPECT_EQ(r["service"], "LanmanServer");
        EXPECT_EQ(r["description"], kServerServiceDescription);
        EXPECT_EQ(r["changed"], c.changed);
        if (c.note) EXPECT_EQ(r["note"], c.note);
        EXPECT_EQ(r["end"]["state"], c.endState);
        EXPECT_EQ(r["end"]["decided_by"], c.decidedBy);
        std::string t = r["start"]["time"];
        EXPECT_EQ(t.size(), 20u) << t;  // whole seconds: 2026-12-15T10:00:00Z
        EXPECT_EQ(t.back(), 'Z');
    }
}

// The start type is demand both times, so the state alone makes the change.
TEST_F(ServerServiceTest, ChangedNoteAndWarning) {
    fake({{"stopped", "demand", {}}, {"running", "demand", {}}});
    RecordServerServiceStart();
    RecordServerServiceEnd();
    Json r = report();
    std::string want = std::string(
                           "CHANGED during the collection: stopped (start type demand) at the start, running "
                           "(start type demand)") +
                       kClosing;
    EXPECT_EQ(r["note"], want);
    EXPECT_NE(
        log.text.find("Server service (LanmanServer) at the start of the collection: stopped (start type demand)"),
        std::string::npos);
    // The warning has to carry the very text of the note, so both are compared with the same
    // string.
    EXPECT_NE(log.text.find("WARNING: Server service (LanmanServer) at the end of the collection: running (start type "
                            "demand); " +
                            want),
              std::string::npos)
        << log.text;
}

TEST_F(ServerServiceTest, UnchangedEndLogLine) {
    fake({{"stopped", "demand", {}}});
    RecordServerServiceStart();
    RecordServerServiceEnd();
    EXPECT_NE(log.text.find("Server service (LanmanServer) at the end of the collection: stopped (start type demand) "
                            "(unchanged: stopped at the start and at the end of the collection)"),
              std::string::npos)
        << log.text;
    // Searches the whole log, so the line of the start reading must be free of warnings too.
    EXPECT_EQ(log.text.find("WARNING"), std::string::npos);
}

TEST_F(ServerServiceTest, PipeDecisionKeepsTheControlManagersError) {
    // The default pipe error is empty, so the listing succeeds and a listed pipe turns unknown
    // into running. The control manager's error stays in the reading to show why the pipe was
    // asked.
    fake({{"unknown", "", newError("OpenService: Access is denied.")}}, true);
    ServerServiceState s = readServerService();
    EXPECT_EQ(s.State, "running");
    EXPECT_EQ(s.DecidedBy, "srvsvc_pipe");
    EXPECT_EQ(s.Error, "OpenService: Access is denied.");
    // The pipe tells nothing about the start type, so the key is left out of the JSON. The search
    // covers the compact text as a whole.
    EXPECT_EQ(jsonCompact(s.toJSON()).find("start_type"), std::string::npos);
    EXPECT_EQ(describeServerService(s),
              "running (by the srvsvc pipe; the SCM state is not readable): OpenService: Access is denied.");

    // When both sources fail, both errors are kept, the control manager's first, joined by "; ".
    fake({{"unknown", "", newError("scm: Access is denied.")}}, false, newError("listing refused"));
    s = readServerService();
    EXPECT_EQ(s.State, "unknown");
    EXPECT_EQ(s.DecidedBy, "none");
    EXPECT_EQ(s.Error, "scm: Access is denied.; srvsvc pipe: listing refused");

    // An unknown state without an error also leads to the pipe. The text then starts with the
    // pipe's part, with no separator before it.
    fake({{"unknown", "", {}}}, false, newError("listing refused"));
    EXPECT_EQ(readServerService().Error, "srvsvc pipe: listing refused");
}

// A service that is not installed is a full answer from the control manager. The pipe is a
// fallback for an unknown state.
TEST_F(ServerServiceTest, ReadableStateNeverAsksThePipe) {
    fake({{"not_installed", "", {}}});
    ServerServiceState s = readServerService();
    EXPECT_EQ(s.State, "not_installed");
    EXPECT_EQ(s.DecidedBy, "scm");
    EXPECT_TRUE(s.Error.empty());
    EXPECT_EQ(pipeQueries, 0);
    // An empty error and an empty start type are left out of the JSON instead of being written as
    // empty strings.
    OrderedJson j = s.toJSON();
    EXPECT_FALSE(j.contains("error"));
    EXPECT_FALSE(j.contains("start_type"));
}

TEST_F(ServerServiceTest, EndWithoutStartDoesNothing) {
    int calls = 0;
    // Installed directly because fake() counts the pipe queries but gives a test no count of the
    // control manager's.
    platform::services().serverServiceQuery = [&calls] {
        ++calls;
        return ServiceAnswer{"running", "auto", {}};
    };
    RecordServerServiceEnd();
    EXPECT_EQ(calls, 0);
    std::string out;
    // False tells the caller that there is no reading to report.
    EXPECT_FALSE(ServerServiceReport(out));
}

TEST(ServiceNames, StatesAndStartTypes) {
    // The index is the Windows state number: 1 is stopped, 4 is running and 7 is paused. 0 and 8
    // lie just outside that range and give unknown.
    const char* states[] = {"unknown",          "stopped",       "start_pending", "stop_pending", "running",
                            "continue_pending", "pause_pending", "paused",        "unknown"};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(serviceStateName(i), states[i]) << i;
    // The start types run from 0 for boot to 4 for disabled. 5 is past the end and gives an empty
    // name, not unknown.
    const char* types[] = {"boot", "system", "auto", "demand", "disabled", ""};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(serviceStartTypeName(i), types[i]) << i;
}

}  // namespace
}  // namespace wl
