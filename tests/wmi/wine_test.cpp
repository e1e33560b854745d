// The real COM client and service control manager (under Wine in the tests
// of the Windows build).
#ifdef _WIN32
#include <gtest/gtest.h>

#include "collector/commands/cim.h"
#include "collector/commands/serverservice.h"
#include "collector/commands/wmi.h"

namespace wl {

using namespace collector;
using namespace commands;
namespace {

TEST(WindowsWmi, OperatingSystemRows) {
    WmiRows rows;
    Error err = WMIQuery("SELECT * FROM Win32_OperatingSystem", rows);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(rows.empty());
    const WmiRow& r = rows[0];
    ASSERT_TRUE(r.count("Caption"));
    EXPECT_FALSE(r.at("Caption").empty());
    ASSERT_TRUE(r.count("BuildNumber"));
    EXPECT_FALSE(r.at("BuildNumber").empty());
}

TEST(WindowsWmi, RecordAndProbeOverCOM) {
    Process p = createWMI("A", "SELECT Manufacturer FROM Win32_BIOS");
    EXPECT_TRUE(p.Errors.empty()) << (p.Errors.empty() ? "" : p.Errors[0]);
    EXPECT_FALSE(p.WMI.empty());
    CimProbeResult r = platformCIMProbe();
    EXPECT_EQ(r.Status, "available") << r.Error;
    EXPECT_NE(r.TokenElevated, "");
}

TEST(WindowsWmi, BadInputGivesAnError) {
    struct Case {
        const char* ns;
        const char* query;
    };
    const Case cases[] = {
        {"", "SELEKT * FROM nowhere"},
        {"root\\NoSuchNamespaceHere", "SELECT * FROM Win32_OperatingSystem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        WmiRows rows;
        Error err = WMIQueryIn(c.ns, c.query, rows);
        ASSERT_TRUE(err);
        EXPECT_FALSE(err.message().empty());
        EXPECT_TRUE(rows.empty());
        uint32_t hr = 0;
        EXPECT_TRUE(wmiHResult(err, hr)) << err.message();
    }
    // An unknown class is an error on Windows; Wine answers with no rows.
    WmiRows rows;
    Error err = WMIQuery("SELECT * FROM Win32_NoSuchClassHere", rows);
    EXPECT_TRUE(err || rows.empty());
}

TEST(WindowsServerService, ReadFromTheControlManager) {
    ServiceAnswer a = platform::services().serverServiceQuery();
    ASSERT_FALSE(a.err) << a.err.message();
    // Wine registers LanmanServer stopped and disabled.
    EXPECT_EQ(a.state, "stopped");
    EXPECT_EQ(a.startType, "disabled");
    ServerServiceState s = readServerService();
    EXPECT_EQ(s.DecidedBy, "scm");
    EXPECT_EQ(describeServerService(s), "stopped (start type disabled)");
}

TEST(WindowsServerService, PipeListingAnswers) {
    bool listed = true;
    Error err = platform::services().serverPipeQuery(listed);
    // Wine has no Server service, so its pipe is never listed; some
    // releases of Wine cannot list the pipe namespace at all.
    EXPECT_FALSE(listed);
    if (err) EXPECT_FALSE(err.message().empty());
}

}  // namespace
}  // namespace wl
#endif
