// WMI queries over a fake COM client: the record of a query, values of
// every kind, errors and the time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "collector/commands/wmi.h"
#include "platform/override.h"
#include "platform/wmi.h"

namespace wl {

using namespace commands;
namespace {

// Puts fake clients behind the WMI calls and checks the record that createWMI builds from their
// rows, errors, exceptions or silence. The fixture saves the platform calls and the time limit and
// raises the limit, so that a time-out happens just where a test lowers it. The value texts and
// the error codes are plain functions and are tested without the fixture. A fake that may outlive
// its query has to own what it touches, because a timed-out query keeps running in the background.
class WmiTest : public ::testing::Test {
protected:
    // The fakes answer at once: a limit that a loaded machine cannot reach
    // keeps a slow thread start from reading as a time-out.
    WmiTest() { wmiQueryLimit = std::chrono::minutes(10); }

private:
    // The WMI calls and the time limit come back when the test ends.
    platform::ScopedOverride<platform::WmiCalls> wmi_{platform::wmi()};
    // Members are initialised before the constructor body runs, so this saves the original limit
    // and not the ten minutes set there.
    platform::ScopedOverride<decltype(wmiQueryLimit)> limit_{wmiQueryLimit};
};

TEST(WmiValueText, EveryKind) {
    struct Case {
        const char* name;
        WmiValue v;
        const char* text;
    };
    // The two 64-bit rows are the ends of the signed and unsigned ranges. Read as signed, the
    // largest unsigned value would print as -1. Null, empty, array and other kinds give the same
    // text as an empty string, so the text alone does not tell them apart.
    const Case cases[] = {
        {"int", WmiValue::ofInt(-42), "-42"},
        {"int64 min", WmiValue::ofInt(INT64_MIN), "-9223372036854775808"},
        {"uint64 max", WmiValue::ofUint(UINT64_MAX), "18446744073709551615"},
        {"byte", WmiValue::ofUint(255), "255"},
        {"true", WmiValue::ofBool(true), "true"},
        {"false", WmiValue::ofBool(false), "false"},
        {"string", WmiValue::ofString("Microsoft Windows 10 Pro"), "Microsoft Windows 10 Pro"},
        {"empty string", WmiValue::ofString(""), ""},
        {"float", WmiValue::ofFloat(1.5), "1.5"},
        {"null", WmiValue::of(WmiValue::Null), ""},
        {"empty", WmiValue::of(WmiValue::Empty), ""},
        {"array", WmiValue::of(WmiValue::Array), ""},
        {"object or other kind", WmiValue::of(WmiValue::Other), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(wmiValueText(c.v), c.text) << c.name;
}

TEST_F(WmiTest, RecordOfRows) {
    std::string gotNs, gotQuery;
    platform::wmi().wmiExec = [&](const std::string& ns, const std::string& q, WmiRows& out) -> Error {
        gotNs = ns;
        gotQuery = q;
        out = {{{"Name", "svchost.exe"}, {"ProcessId", "4"}, {"Handles", ""}},
               {{"Name", "lsass.exe"}, {"ProcessId", "612"}, {"Handles", "1200"}}};
        return {};
    };
    collector::Process p = createWMI("WindowsProcesses", "SELECT * FROM Win32_Process", "root\\cimv2");
    EXPECT_EQ(gotQuery, "SELECT * FROM Win32_Process");
    EXPECT_EQ(gotNs, "root\\cimv2");
    OrderedJson j = p.toJSON();
    EXPECT_EQ(j["artifact"], "WindowsProcesses");
    EXPECT_EQ(j["name"], "WMI");
    EXPECT_EQ(j["command_line"], "SELECT * FROM Win32_Process");
    std::string t = j["created_time"];
    EXPECT_EQ(t.size() >= 20 && t.back() == 'Z', true) << t;
    EXPECT_EQ(p.ID.rfind("process--", 0), 0u);
    ASSERT_EQ(j["wmi"].size(), 2u);
    EXPECT_EQ(jsonCompact(j["wmi"][1]), R"({"Handles":"1200","Name":"lsass.exe","ProcessId":"612"})");
    EXPECT_FALSE(j.contains("errors"));
}

TEST_F(WmiTest, EmptyResultIsNoError) {
    platform::wmi().wmiExec = [](const std::string&, const std::string&, WmiRows& out) -> Error {
        out.clear();
        return {};
    };
    OrderedJson j = createWMI("A", "SELECT * FROM Win32_ShadowCopy").toJSON();
    // No rows means no wmi key, just as after a failure. The missing errors key is what marks the
    // query as successful.
    EXPECT_FALSE(j.contains("wmi"));
    EXPECT_FALSE(j.contains("errors"));
}

TEST_F(WmiTest, FailuresBecomeTheRecordsError) {
    struct Case {
        const char* name;
        std::function<Error(const std::string&, const std::string&, WmiRows&)> exec;
        const char* error;
    };
    // A returned error goes into the record unchanged, while an exception's text gets a prefix.
    // The second row fills the output before it fails, and that row must not reach the record. A
    // null function stands for a build without a client and has to be noticed before the call.
    const Case cases[] = {
        {"rejected query",
         [](const std::string&, const std::string&, WmiRows&) {
             return comError(WBEM_E_INVALID_QUERY, "ExecQuery: Invalid query (0x80041017)");
         },
         "ExecQuery: Invalid query (0x80041017)"},
        {"rows gathered before a property failed are dropped",
         [](const std::string&, const std::string&, WmiRows& out) {
             out = {{{"Name", "x"}}};
             return newError("Next property: Generic failure (0x80041001)");
         },
         "Next property: Generic failure (0x80041001)"},
        {"fault inside the client",
         [](const std::string&, const std::string&, WmiRows&) -> Error { throw std::runtime_error("bad variant"); },
         "WMI query failed: bad variant"},
        {"no client", nullptr, "WMI is not available in this build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::wmi().wmiExec = c.exec;
        OrderedJson j = createWMI("A", "SELECT Nothing FROM Nowhere").toJSON();
        ASSERT_TRUE(j.contains("errors"));
        // Comparing the whole array also fails the test if a second error is added.
        EXPECT_EQ(j["errors"], OrderedJson::array({c.error}));
        EXPECT_FALSE(j.contains("wmi"));
    }
}

TEST_F(WmiTest, QueryPastItsLimitTimesOut) {
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto released = std::make_shared<bool>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    platform::wmi().wmiExec = [gate, released, finished](const std::string&, const std::string&,
                                                         WmiRows& out) -> Error {
        std::unique_lock<std::mutex> lock(gate->first);
        gate->second.wait(lock, [&] { return *released; });
        out = {{{"Late", "row"}}};
        finished->store(true);
        return {};
    };
    wmiQueryLimit = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    collector::Process p = createWMI("A", "SELECT * FROM Win32_Hang");
    // The fake never answers before it is released: only the limit can end
    // the call. The ceiling is generous, for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(p.Errors, std::vector<std::string>{"timeout"});
    EXPECT_TRUE(p.WMI.empty());
    // The left-behind query finishes on its own later without harm.
    {
        std::lock_guard<std::mutex> lock(gate->first);
        *released = true;
    }
    gate->second.notify_all();
    for (int i = 0; i < 6000 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(finished->load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The next query is not disturbed by the late answer.
    platform::wmi().wmiExec = [](const std::string&, const std::string&, WmiRows& out) -> Error {
        out = {{{"Fresh", "1"}}};
        return {};
    };
    collector::Process q = createWMI("A", "SELECT * FROM Win32_Fresh");
    ASSERT_EQ(q.WMI.size(), 1u);
    EXPECT_EQ(q.WMI[0]["Fresh"], "1");
}

TEST(WmiHResult, ComErrorsOnly) {
    uint32_t hr = 0;
    // An ordinary error, such as the time-out, carries no COM code.
    EXPECT_FALSE(wmiHResult(newError("timeout"), hr));
    EXPECT_TRUE(wmiHResult(comError(0x80041010, "x"), hr));
    EXPECT_EQ(hr, 0x80041010u);
    // The exception's scode stands for the exception.
    EXPECT_TRUE(wmiHResult(wrap(comError(DISP_E_EXCEPTION_HR, "x", 0x80041003), "context"), hr));
    EXPECT_EQ(hr, 0x80041003u);
    // A scode of 0 names no cause, so the code of the exception itself is kept.
    EXPECT_TRUE(wmiHResult(comError(DISP_E_EXCEPTION_HR, "x", 0), hr));
    EXPECT_EQ(hr, DISP_E_EXCEPTION_HR);
    // S_FALSE is what COM answers when the thread is already initialised. 0x80010106 reports a
    // different threading mode and must not pass for it.
    EXPECT_TRUE(isSFalse(comError(S_FALSE_HR, "already initialised")));
    EXPECT_FALSE(isSFalse(comError(0x80010106, "changed mode")));
}

}  // namespace
}  // namespace wl
