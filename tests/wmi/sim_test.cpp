// WMI, the CIM probe and the Server service on the simulated host.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collector/commands/cim.h"
#include "collector/commands/serverservice.h"
#include "collector/commands/wmi.h"
#include "platform/sim/simhost.h"
#include "../common/hookscope.h"

namespace wl {

using namespace commands;
namespace {

// Runs WMI queries, the CIM probe and the Server service readings against hosts described in JSON.
// A test first calls host(), which writes the description into a new temporary directory, loads it
// and clears what the CIM and service code kept. It then queries directly or goes through a helper
// that drives one command and parses its report. Tests may load several hosts in turn, each
// replacing the one before.
class SimHostTest : public ::testing::Test {
protected:
    void TearDown() override {
        resetCIM();
        resetServerService();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    void host(const std::string& json) {
        // A test may load several hosts. root_ remembers just the latest directory, so the earlier
        // one has to go now.
        if (!root_.empty()) std::filesystem::remove_all(root_);
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/wl-wmi-sim-XXXXXX";
        // A failed ASSERT leaves host() but not the calling test, which then goes on without the
        // new host.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/C/Windows");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // load() reads it. Empty text writes no file, and load() must accept that as a plain host.
        if (!json.empty()) std::ofstream(root_ + "/host.json") << json;
        ASSERT_FALSE(simHost_.load(root_)) << "host.json";
        resetCIM();
        resetServerService();
    }
    Json cimReport() {
        CommandSource s;
        s.cmd = "powershell.exe";
        s.cim = "required";
        // The plan comes before the report, because the report's not_run list is checked against
        // it. It is kept so that a test can compare the two.
        lastPlan = cimPlan("A", s);
        std::string out;
        EXPECT_TRUE(CIMReport(out));
        return Json::parse(out);
    }
    Json serviceReport() {
        // The readings follow each other directly, so a difference between them comes from the
        // host's description.
        RecordServerServiceStart();
        RecordServerServiceEnd();
        std::string out;
        EXPECT_TRUE(ServerServiceReport(out));
        return Json::parse(out);
    }
    CimUse lastPlan;

private:
    std::string root_;
    // The simulated host in force before comes back after TearDown.
    testhooks::SimHostScope simHost_;
};

TEST_F(SimHostTest, DescribedRowsBecomeTheRecord) {
    // One value of each JSON kind. 18446744073709551615 is the largest unsigned 64-bit number and
    // must come out digit for digit, which a double or a signed integer could not do. The null,
    // the list and the nested object become empty text, and the keys come out sorted.
    host(R"({"wmi": {"queries": {"SELECT * FROM Win32_OperatingSystem": [
        {"Caption": "Microsoft Windows 10 Pro", "BuildNumber": "19045", "NumberOfUsers": 3,
         "Primary": true, "FreePhysicalMemory": 18446744073709551615, "CurrentTimeZone": -60,
         "MUILanguages": ["en-US"], "OtherTypeDescription": null, "Extra": {"a": 1}}]}}})");
    OrderedJson j = createWMI("WindowsOS", "SELECT * FROM Win32_OperatingSystem").toJSON();
    ASSERT_FALSE(j.contains("errors")) << jsonCompact(j);
    ASSERT_EQ(j["wmi"].size(), 1u);
    EXPECT_EQ(jsonCompact(j["wmi"][0]),
              R"({"BuildNumber":"19045","Caption":"Microsoft Windows 10 Pro","CurrentTimeZone":"-60",)"
              R"("Extra":"","FreePhysicalMemory":"18446744073709551615","MUILanguages":"","NumberOfUsers":"3",)"
              R"("OtherTypeDescription":"","Primary":"true"})");
}

TEST_F(SimHostTest, BadInputGivesTheRecordAnError) {
    // 2147749889 is 0x80041001, the generic WMI failure. The described query has an empty row
    // list, so its success also gives no rows.
    host(R"({"wmi": {"namespaces": ["root\\SecurityCenter2"],
                     "queries": {"SELECT * FROM AntiVirusProduct": []},
                     "errors": {"SELECT * FROM Win32_Broken": {"hresult": 2147749889, "error": "Generic failure"}}}})");
    struct Case {
        const char* query;
        const char* ns;
        const char* error;  // "" for none
    };
    // The last row differs from the described namespace in letter case and still connects. An
    // unknown namespace already fails at ConnectServer, before the query is looked at.
    const Case cases[] = {
        {"SELEKT nothing", "", "ExecQuery: Invalid query"},
        {"SELECT * FROM Win32_Broken", "", "ExecQuery: Generic failure"},
        {"SELECT * FROM AntiVirusProduct", "root\\NoSuchNamespace", "ConnectServer: Invalid namespace"},
        {"SELECT * FROM AntiVirusProduct", "ROOT\\securitycenter2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Process p = createWMI("A", c.query, c.ns);
        if (*c.error) {
            EXPECT_EQ(p.Errors, std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(p.Errors.empty());
        }
        EXPECT_TRUE(p.WMI.empty());
    }
}

TEST_F(SimHostTest, ProbeStatusFromTheHost) {
    struct Case {
        const char* name;
        const char* json;
        const char* status;
        const char* hresult;
        const char* token;
        bool notRun;
    };
    // Access denied stops the command only when the token is known not to be elevated. A null
    // elevation reads as unknown and gets denied_elevated, so the command is not held back.
    const Case cases[] = {
        {"plain host: no WMI", "", "unavailable", nullptr, "yes", false},
        {"readable", R"({"wmi": {"queries": {"SELECT Manufacturer FROM Win32_BIOS": [{"Manufacturer": "SeaBIOS"}]}}})",
         "available", nullptr, "yes", false},
        {"denied to a standard user", R"({"admin": false, "wmi": {"access_denied": true, "elevated": false}})",
         "denied", "0x80041003", "no", true},
        {"denied to an administrator", R"({"wmi": {"access_denied": true, "elevated": true}})", "denied_elevated",
         "0x80041003", "yes", false},
        {"denied, elevation unreadable", R"({"wmi": {"access_denied": true, "elevated": null}})", "denied_elevated",
         "0x80041003", "unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host(c.json);
        Json r = cimReport();
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["probe"]["token_elevated"], c.token);
        if (c.hresult) {
            EXPECT_EQ(r["probe"]["hresult"], c.hresult);
        } else {
            // Without an error code the key is missing from the probe, not null.
            EXPECT_FALSE(r["probe"].contains("hresult"));
        }
        EXPECT_EQ(lastPlan.notRun, c.notRun);
        // The plan and the report must agree: a command that is held back has one entry here,
        // otherwise the list is empty.
        EXPECT_EQ(r["not_run"].size(), c.notRun ? 1u : 0u);
    }
}

TEST_F(SimHostTest, ServerServiceReadings) {
    // A host without a description has no Server service, and the control manager itself says so.
    host("");
    Json r = serviceReport();
    EXPECT_EQ(r["start"]["state"], "not_installed");
    EXPECT_EQ(r["end"]["decided_by"], "scm");

    host(R"({"server_service": {"start": {"state": "stopped", "start_type": "demand"},
                                "end": {"state": "running", "start_type": "demand"}}})");
    r = serviceReport();
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(r["start"]["start_type"], "demand");
    EXPECT_EQ(r["end"]["state"], "running");

    // One description serves both readings. The control manager's error leaves the state to the
    // pipe, which gives running twice and so no change.
    host(R"({"server_service": {"scm_error": "Access is denied.", "pipe_listed": true}})");
    r = serviceReport();
    EXPECT_EQ(r["start"]["state"], "running");
    EXPECT_EQ(r["start"]["decided_by"], "srvsvc_pipe");
    EXPECT_EQ(r["start"]["error"], "Access is denied.");
    EXPECT_FALSE(r["start"].contains("start_type"));
    EXPECT_EQ(r["changed"], false);
}

}  // namespace
}  // namespace wl
#endif
