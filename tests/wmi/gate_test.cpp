// The CIM gate: the probe's status from the query's error and the token,
// the plan for each kind of command, the skipped command's record and
// summary/cim.json.
#include <gtest/gtest.h>

#include "collect/log.h"
#include "collector/commands/cim.h"
#include "collector/commands/command_source.h"
#include "common/io.h"
#include "platform/override.h"
#include "platform/wmi.h"

namespace wl {

using namespace commands;
namespace {

// The fixture fakes the two outside answers the CIM probe depends on, the WMI query and the
// token's elevation, so a test can plan commands with cimPlan and then check the plan, the report
// and the log. The probe's outcome and the loggers outlive a single test, so both are reset before
// and after each one. The replaced hooks are restored by the override members once TearDown is
// done.
class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetCIM();
        resetLoggingForTest();
        addLogger(&log);
    }
    // addLogger was given the address of log, a member of the fixture, so logging is reset here
    // while log still exists.
    void TearDown() override {
        resetCIM();
        resetLoggingForTest();
    }
    // The probe answers with the error, under a token of the given
    // elevation.
    void fakeProbe(Error err, bool elevated, bool known) {
        // The lambda stays in cimQuery after fakeProbe has returned, so err is captured by value.
        // A row is handed out only on success; a failed query leaves the result empty.
        cimQuery = [err, this](const std::string& q, WmiRows& out) {
            ++queries;
            lastQuery = q;
            out.clear();
            if (!err) out.push_back({{"Manufacturer", "Wrackline Labs"}});
            return err;
        };
        // With known false the report says "unknown" for the token, whatever elevated holds.
        platform::wmi().cimElevation = [elevated, known](bool& e, bool& k) {
            e = elevated;
            k = known;
        };
        // Runs the platform's own probe on top of the two fakes, so its mapping from error and
        // token to status is what gets tested.
        cimProbe = [] { return platformCIMProbe(); };
    }
    // Call this only after a cimPlan that probed: CIMReport returns false when no probe has run,
    // and the expectation here then fails.
    std::string report() {
        std::string out;
        EXPECT_TRUE(CIMReport(out));
        return out;
    }
    Json reportJSON() { return Json::parse(report()); }

    StringWriter log;
    int queries = 0;
    std::string lastQuery;

private:
    // Put back after TearDown.
    platform::ScopedOverride<decltype(cimProbe)> probe_{cimProbe};
    // Members are destroyed in reverse order, so these overrides are undone before queries and
    // lastQuery go away. A fake that captured this is therefore out of the hook before its
    // counters are gone.
    platform::ScopedOverride<decltype(cimQuery)> query_{cimQuery};
    platform::ScopedOverride<platform::WmiCalls> wmi_{platform::wmi()};
    platform::ScopedOverride<CimGate> gate_{cimGate};
};

CommandSource command(const std::string& cim, const std::string& cmd = "powershell.exe",
                      std::vector<std::string> args = {"-File", "get-cim.ps1"}) {
    CommandSource s;
    s.cmd = cmd;
    s.args = std::move(args);
    s.cim = cim;
    return s;
}

const Error kDenied = comError(WBEM_E_ACCESS_DENIED, "ExecQuery: Access denied (0x80041003)");

// The status needs both inputs. An access denial under a token known not to be elevated is
// "denied"; under an elevated or unknown one it is "denied_elevated". A failure that is no denial
// is "unavailable", whatever its code.
TEST_F(GateTest, StatusFromErrorAndToken) {
    struct Case {
        const char* name;
        Error err;
        bool elevated, known;
        const char* status;
        const char* hresult;  // "" when none is written
        const char* token;
    };
    // An exception's inner code wins over the outer one: DISP_E_EXCEPTION_HR carrying
    // WBEM_E_ACCESS_DENIED is reported as 0x80041003 and counts as a denial, while without an
    // inner code 0x80020009 itself is reported and the status is "unavailable".
    const Case cases[] = {
        {"readable", {}, false, true, "available", "", "no"},
        {"wbem denied, standard user", kDenied, false, true, "denied", "0x80041003", "no"},
        {"e_accessdenied, standard user", comError(0x80070005, "Access is denied"), false, true, "denied", "0x80070005",
         "no"},
        {"exception carrying the denial", comError(DISP_E_EXCEPTION_HR, "Exception occurred.", WBEM_E_ACCESS_DENIED),
         false, true, "denied", "0x80041003", "no"},
        {"exception without scode", comError(DISP_E_EXCEPTION_HR, "Exception occurred."), false, true, "unavailable",
         "0x80020009", "no"},
        {"denied while elevated", kDenied, true, true, "denied_elevated", "0x80041003", "yes"},
        {"denied, elevation unknown", kDenied, false, false, "denied_elevated", "0x80041003", "unknown"},
        {"invalid class", comError(WBEM_E_INVALID_CLASS, "ExecQuery: Invalid class"), false, true, "unavailable",
         "0x80041010", "no"},
        {"time-out, no HRESULT", newError("timeout"), false, true, "unavailable", "", "no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe's outcome is kept for the whole run, so without this reset later cases would
        // see the first case's status.
        resetCIM();
        fakeProbe(c.err, c.elevated, c.known);
        // The command must be "required" or "optional": one without the attribute does not probe,
        // and there would be no report to read.
        cimPlan("A", command("optional"));
        Json r = reportJSON();
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["reason"], cimReason(c.status));
        const Json& p = r["probe"];
        EXPECT_EQ(p["namespace"], "root\\cimv2");
        EXPECT_EQ(p["query"], "SELECT Manufacturer FROM Win32_BIOS");
        EXPECT_EQ(p["token_elevated"], c.token);
        EXPECT_TRUE(p["seconds"].is_number());
        EXPECT_FALSE(p.contains("status"));
        // An empty hresult in the table means that the key must be absent, not that it holds an
        // empty string.
        if (*c.hresult) {
            EXPECT_EQ(p["hresult"], c.hresult);
        } else {
            EXPECT_FALSE(p.contains("hresult"));
        }
        if (c.err) {
            EXPECT_EQ(p["error"], c.err.message());
        } else {
            EXPECT_FALSE(p.contains("error"));
        }
    }
    EXPECT_EQ(lastQuery, "SELECT Manufacturer FROM Win32_BIOS");
}

// The probe is replaced by a fixed status here, so only the planning is tested. Just "denied"
// changes how a command runs: "required" is skipped, "optional" runs with a variable in its
// environment. The other statuses leave the command alone, yet the attribute still causes a probe.
TEST_F(GateTest, PlanPerStatusAndCimAttribute) {
    struct Case {
        const char* status;
        const char* cim;
        bool notRun;
        const char* mark;
        bool probes;
    };
    const Case cases[] = {
        {"denied", "required", true, "not_run", true},
        {"denied", "optional", false, "without_cim", true},
        {"denied", "", false, "", false},
        {"denied", "Required", false, "", false},  // the attribute is matched exactly
        {"denied_elevated", "required", false, "", true},
        {"denied_elevated", "optional", false, "", true},
        {"available", "required", false, "", true},
        {"unavailable", "required", false, "", true},
        {"unavailable", "optional", false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " / " + c.cim);
        resetCIM();
        int probes = 0;
        std::string status = c.status;
        cimProbe = [&probes, status] {
            ++probes;
            CimProbeResult r;
            r.Status = status;
            return r;
        };
        CimUse u = cimPlan("A", command(c.cim));
        EXPECT_EQ(u.notRun, c.notRun);
        EXPECT_EQ(u.mark, c.mark);
        if (std::string(c.mark) == "without_cim") {
            EXPECT_EQ(u.env, std::vector<std::string>{"WL_CIM=denied"});
        } else {
            EXPECT_TRUE(u.env.empty());
        }
        EXPECT_EQ(probes, c.probes ? 1 : 0);
        std::string out;
        EXPECT_EQ(CIMReport(out), c.probes);  // no probe, no summary
    }
}

// Four commands share one query. Req1 and Req2 land in not_run in the order planned, Opt1 in
// without_cim, and Plain in neither list.
TEST_F(GateTest, DeniedRunProbesOnceAndListsCommandsInOrder) {
    fakeProbe(kDenied, false, true);
    cimPlan("Req1", command("required", "powershell.exe", {"-c", "Get-CimInstance Win32_Service"}));
    cimPlan("Opt1", command("optional", "cmd.exe", {"/c", "ver"}));
    cimPlan("Plain", command(""));
    cimPlan("Req2", command("required", "wmic.exe", {"os", "get"}));
    EXPECT_EQ(queries, 1);
    Json r = reportJSON();
    EXPECT_EQ(r["status"], "denied");
    ASSERT_EQ(r["not_run"].size(), 2u);
    EXPECT_EQ(r["not_run"][0]["artifact"], "Req1");
    EXPECT_EQ(r["not_run"][0]["command_line"], "powershell.exe -c Get-CimInstance Win32_Service");
    EXPECT_EQ(r["not_run"][1]["artifact"], "Req2");
    ASSERT_EQ(r["without_cim"].size(), 1u);
    EXPECT_EQ(r["without_cim"][0]["command_line"], "cmd.exe /c ver");
    // One probe per run: a new run probes again.
    resetCIM();
    // resetCIM forgets the outcome but leaves the fake hooks in place, so this plan reaches the
    // same fake and the count goes from 1 to 2.
    cimPlan("Req1", command("required"));
    EXPECT_EQ(queries, 2);
}

TEST_F(GateTest, ReportTextsAndEmptyLists) {
    std::string out;
    EXPECT_FALSE(CIMReport(out));
    fakeProbe({}, true, true);
    cimPlan("A", command("required"));
    std::string text = report();
    // Indented by two blanks, no final line break, lists never null.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"description\":");
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"not_run\": []"), std::string::npos);
    EXPECT_NE(text.find("\"without_cim\": []"), std::string::npos);
    // The ordered parser keeps the keys as they stand in the text, which the check of their
    // sequence below relies on.
    OrderedJson r = OrderedJson::parse(text);
    EXPECT_EQ(r["description"], kCIMDescription);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "status", "reason", "probe", "not_run", "without_cim"}));
    EXPECT_EQ(r["reason"], "CIM / WMI is readable: every COMMAND source ran as usual");
    // The log line of the probe.
    EXPECT_NE(log.text.find("CIM probe: available in "), std::string::npos);
    // The log line is checked in two parts because the seconds between them differ from run to
    // run.
    EXPECT_NE(log.text.find(" s (SELECT Manufacturer FROM Win32_BIOS, token elevated: yes): CIM / WMI is readable"),
              std::string::npos)
        << log.text;
}

TEST_F(GateTest, ProbeLogCarriesHResultAndError) {
    // The code shows up twice in the expected line: once as the HRESULT and once inside the
    // error's own message.
    fakeProbe(kDenied, false, true);
    cimPlan("A", command("required"));
    EXPECT_NE(log.text.find("(SELECT Manufacturer FROM Win32_BIOS, 0x80041003 ExecQuery: Access denied (0x80041003), "
                            "token elevated: no): CIM / WMI access is denied"),
              std::string::npos)
        << log.text;
}

TEST_F(GateTest, ReasonsByStatus) {
    EXPECT_EQ(cimReason("not_supported"), "CIM / WMI exists only on Windows: every COMMAND source ran as usual");
    // A status without a text of its own falls back to the one for a failed probe.
    EXPECT_EQ(cimReason("something else"),
              "the probe failed without an access denied (see probe.error): every COMMAND source ran as usual");
    EXPECT_EQ(cimReason("denied_elevated").substr(0, 9), "NOTABLE: ");
    EXPECT_NE(cimReason("denied").find("WL_CIM=denied"), std::string::npos);
}

TEST_F(GateTest, SkippedCommandRecordThroughTheRunner) {
    fakeProbe(kDenied, false, true);
    installCIMGate();
    CommandContext ctx;  // nothing may be stored or run
    CommandSource src = command("required", "powershell.exe", {"-File", "x.ps1"});
    src.stdinText = "input";
    collector::Process p = runCommandSource(ctx, "Art", src);
    OrderedJson j = p.toJSON();
    EXPECT_EQ(j["cim"], "not_run");
    EXPECT_EQ(j["name"], "powershell.exe");
    EXPECT_EQ(j["command_line"], "powershell.exe -File x.ps1");
    ASSERT_EQ(j["errors"].size(), 1u);
    EXPECT_EQ(j["errors"][0],
              "not run: CIM / WMI access is denied to the collector and this command (cim: required) only queries "
              "CIM / WMI (summary/cim.json, issue #77)");
    EXPECT_FALSE(j.contains("stdout_path"));
    EXPECT_FALSE(j.contains("code_page"));
    EXPECT_EQ(p.StdinBytes, 5);  // the input's digest and length are still recorded
    EXPECT_FALSE(p.StdinSHA256.empty());
    EXPECT_NE(log.text.find("Skip Command powershell.exe [-File x.ps1]: CIM / WMI access is denied (cim: required, "
                            "summary/cim.json)"),
              std::string::npos);
}

// Seconds are cut, not rounded: 1.234567 s becomes 1.234.
TEST_F(GateTest, SecondsCutToMilliseconds) {
    auto start = std::chrono::steady_clock::now() - std::chrono::microseconds(1234567);
    double s = cimSecondsSince(start);
    // Only a lower bound, since the clock runs on between taking start and the call.
    EXPECT_GE(s, 1.234);
    // Holds only for whole milliseconds: 1.234 gives 1234 on both sides, while an uncut 1.234567
    // would give 1234.567 against 1235.
    EXPECT_EQ(s * 1000, static_cast<double>(static_cast<int64_t>(s * 1000 + 0.5)));
}

}  // namespace
}  // namespace wl
