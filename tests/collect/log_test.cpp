/*
 * Checks where log entries go as destinations are added, removed and closed: the log file, an
 * extra writer, the console and standard error. The destinations are shared by the whole process,
 * so the fixture resets them before and after each test. The tests that use the log file write
 * entries, close logging, then read the file back; messages() strips the prefixes, so the
 * expectations hold message text alone and do not depend on time or line numbers.
 */
#include "collect/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/paths.h"
#include "platform/osfile.h"

namespace wl {
namespace {

// Reads until the first error, which is also how end of file is reported. The marker for a file
// that cannot be opened keeps a missing log from looking like an empty one.
std::string readAll(const std::string& path) {
    std::unique_ptr<OSFile> f;
    if (OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return "<missing>";
    std::string out;
    char buf[4096];
    size_t got;
    while (!f->read(buf, sizeof buf, got)) out.append(buf, got);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLoggingForTest();
        // An Error tests true when something failed, so ASSERT_FALSE demands success.
        ASSERT_FALSE(makeTempDir("wllog", dir_));
        path_ = paths::joinOS(dir_, "run.log");
    }
    void TearDown() override {
        resetLoggingForTest();
        removeAll(dir_);
    }
    std::string dir_, path_;
};

// One entry: local date and time, this file's name and line, the message.
const std::regex kEntry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: (.*))");

// Lines without the expected prefix are kept and marked, so a broken entry fails the comparison
// instead of vanishing from it.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    std::smatch m;
    for (const auto& line : paths::split(text, '\n')) {
        if (line.empty()) continue;
        if (std::regex_match(line, m, kEntry))
            out.push_back(m[1]);
        else
            out.push_back("UNPREFIXED:" + line);
    }
    return out;
}

TEST_F(LogTest, DestinationsOverARun) {
    {
        // An existing log (a second run within the same second) is appended to.
        std::unique_ptr<OSFile> f;
        ASSERT_FALSE(OSFile::open(path_, OSFile::Mode::CreateTruncate, 0600, f));
        f->write("earlier run\n");
    }
    setupLogging(path_);
    logf("file only %d", 1);
    StringWriter archive;
    addLogger(&archive);
    logLine("both", 2);
    // Goes to the given writer alone, so the file's expected list lacks it.
    logTo(archive, "archive only");
    // Takes the archive writer out while the log file stays in use.
    resetLogger();
    logf("file again\n");  // a final newline is not doubled
    closeLogging();
    logf("discarded");

    std::string file = readAll(path_);
    ASSERT_EQ(file.rfind("earlier run\n", 0), 0u) << file;
    // Skips the 12 bytes of "earlier run" and its newline, which carry no entry prefix.
    EXPECT_EQ(messages(file.substr(12)), (std::vector<std::string>{"file only 1", "both 2", "file again"}));
    EXPECT_EQ(messages(archive.text), (std::vector<std::string>{"both 2", "archive only"}));
}

TEST_F(LogTest, LogPrintGoesToConsoleWithoutPrefix) {
    setupLogging(path_);
    ::testing::internal::CaptureStdout();
    logPrint("Collection done", 3, "artifacts");
    std::string out = ::testing::internal::GetCapturedStdout();
    closeLogging();
    EXPECT_EQ(out, "Collection done 3 artifacts\n");
    EXPECT_EQ(messages(readAll(path_)), (std::vector<std::string>{"Collection done 3 artifacts"}));
}

TEST_F(LogTest, UnopenableLogFileKeepsStandardErrorThenArchiveOnly) {
    std::string bad = paths::joinOS(paths::joinOS(dir_, "missing"), "run.log");
    ::testing::internal::CaptureStderr();
    // The parent directory does not exist, so opening the log file fails and entries must still
    // reach standard error.
    setupLogging(bad);
    logf("still on stderr");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open logfile "), std::string::npos) << err;
    EXPECT_NE(err.find("still on stderr"), std::string::npos);

    StringWriter archive;
    addLogger(&archive);
    logf("archive alone");
    resetLogger();
    logf("gone");
    closeLogging();
    // Only the entry logged between addLogger and resetLogger may appear.
    EXPECT_EQ(messages(archive.text), (std::vector<std::string>{"archive alone"}));
}

TEST_F(LogTest, EntriesFromManyThreadsStayWhole) {
    setupLogging(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // The 300 filler characters make long entries, so writes that mix between threads
            // would show up as broken lines.
            for (int i = 0; i < 200; ++i) logf("thread %d line %d %s", t, i, std::string(300, 'x'));
        });
    for (auto& th : threads) th.join();
    closeLogging();
    auto msgs = messages(readAll(path_));
    // 8 threads with 200 entries each.
    ASSERT_EQ(msgs.size(), 1600u);
    for (const auto& m : msgs) ASSERT_EQ(m.rfind("thread ", 0), 0u) << m;
}

}  // namespace
}  // namespace wl
