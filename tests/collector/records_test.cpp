/*
 * Pins the exact JSON text, identifiers and time strings of the collector's records. Records are
 * made by the New functions or by hand, filled through their fields and AddError, then compared as
 * compact JSON, so key order and left-out keys count as much as values. The time cases pass Unix
 * seconds or nanoseconds straight to the formatters. The log test changes the loggers shared by
 * the process, so it resets them before and after.
 */
#include "collector/records.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "collect/log.h"

namespace wl {

using namespace collector;
namespace {

TEST(Records, IdsAreTypedRandomVersion4) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        collector::File f = collector::NewFile();
        ASSERT_EQ(f.ID.rfind("file--", 0), 0u);
        ASSERT_TRUE(std::regex_match(f.ID.substr(6), uuid)) << f.ID;
        ASSERT_TRUE(seen.insert(f.ID).second);
    }
    EXPECT_EQ(collector::NewDirectory().ID.rfind("directory--", 0), 0u);
    EXPECT_EQ(collector::NewProcess().Type, "process");
}

TEST(Records, FileOmitsEmptyKeys) {
    collector::File f = collector::NewFile();
    f.ID = "file--x";
    f.Artifact = "WindowsSystemRegistryFiles";
    f.Name = "SAM";
    f.Mtime = "2024-05-01T13:45:07Z";
    f.Attributes["stat_size"] = 65536;
    f.Attributes["content_withheld"] = "cloud-only";
    // Attributes come out sorted by key, not in the order set above, and the unset size, hashes
    // and export path leave no key.
    EXPECT_EQ(jsonCompact(f.toJSON()),
              R"({"id":"file--x","artifact":"WindowsSystemRegistryFiles","type":"file","name":"SAM",)"
              R"("mtime":"2024-05-01T13:45:07Z","attributes":{"content_withheld":"cloud-only","stat_size":65536}})");

    collector::File g;
    g.ID = "file--y";
    g.Type = "file";
    g.Size = 4294967296.0;
    g.Hashes["SHA-256"] = "ab";
    g.Hashes["MD5"] = "cd";
    g.ExportPath = "files/h/C/x";
    // The size 2^32 must print without fraction or exponent. An empty name is still written,
    // unlike the empty artifact.
    EXPECT_EQ(jsonCompact(g.toJSON()),
              R"({"id":"file--y","type":"file","hashes":{"MD5":"cd","SHA-256":"ab"},"size":4294967296,"name":"",)"
              R"("export_path":"files/h/C/x"})");
}

TEST(Records, ProcessNeverWritesReturnCodeOrCwdWhenUnset) {
    collector::Process p = collector::NewProcess();
    p.ID = "process--z";
    p.Name = "ipconfig.exe";
    p.CommandLine = "ipconfig.exe /all";
    p.TimeoutSeconds = 60;
    p.StdoutTruncatedBytes = 5;
    Json row = Json::object();
    row["Name"] = "x<y";
    p.WMI.push_back(row);
    p.AddError("exit status 3");
    EXPECT_EQ(
        jsonCompact(p.toJSON()),
        R"({"id":"process--z","type":"process","name":"ipconfig.exe","command_line":"ipconfig.exe /all",)"
        R"("wmi":[{"Name":"x\u003cy"}],"errors":["exit status 3"],"timeout_seconds":60,"stdout_truncated_bytes":5})");
}

TEST(Records, AddErrorLogsAndAppendsInOrder) {
    StringWriter log;
    resetLoggingForTest();
    addLogger(&log);
    collector::Directory d = collector::NewDirectory();
    d.AddError("first").AddError("second");
    // Detaches log before the checks, because it is a local object and the loggers must not keep a
    // pointer to it past this test.
    resetLoggingForTest();
    EXPECT_EQ(d.Errors, (std::vector<std::string>{"first", "second"}));
    EXPECT_NE(log.text.find(": first\n"), std::string::npos);
    EXPECT_NE(log.text.find(": second\n"), std::string::npos);
    collector::RegistryKey k;
    k.Values.push_back(collector::RegistryValue{"v", "", "", {}});
    k.Values[0].AddError("bad value");
    EXPECT_EQ(jsonCompact(k.toJSON()),
              R"({"id":"","type":"","key":"","values":[{"name":"v","errors":["bad value"]}]})");
}

TEST(Records, TimesAreRfc3339Utc) {
    EXPECT_EQ(collector::rfc3339Nano(1714571107000000000LL), "2024-05-01T13:45:07Z");
    EXPECT_EQ(collector::rfc3339Nano(1714571107500000000LL), "2024-05-01T13:45:07.5Z");
    EXPECT_EQ(collector::rfc3339Nano(1714571107000000001LL), "2024-05-01T13:45:07.000000001Z");
    // -1 belongs to the second before 1970, so the split rounds down: second -1 plus 999999999 ns.
    EXPECT_EQ(collector::rfc3339Nano(-1), "1969-12-31T23:59:59.999999999Z");
    // NTFS times reach back to 1601 and forward to 30828.
    EXPECT_EQ(collector::rfc3339(-11644473600LL, 0), "1601-01-01T00:00:00Z");
    // The largest signed 64-bit NTFS time, 9223372036854775807 units of 100 ns, is
    // 910692730085.4775807 s after 1970. In nanoseconds that overflows 64 bits, so seconds and the
    // rest are passed apart.
    EXPECT_EQ(collector::rfc3339(910692730085LL, 477580700), "30828-09-14T02:48:05.4775807Z");
    EXPECT_EQ(collector::rfc3339Nano(951782400LL * 1000000000), "2000-02-29T00:00:00Z");
    EXPECT_EQ(collector::rfc3339Nano(4102444799LL * 1000000000), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace wl
