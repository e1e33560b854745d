// Feeding standard input.
#include <gtest/gtest.h>

#include "collect/interrupt.h"
#include "collector/commands/command.h"
#include "collector/commands/stdin.h"
#include "helper.h"

using namespace wl;
using namespace wl::commands;
using namespace std::chrono_literals;

namespace {

// Runs this test binary again as a child command, feeds its standard input through a pipe and
// checks what was written and why writing stopped. feedHelper prepares the spec, starts the feed,
// runs the command, then finishes the feed, and returns both results in one Fed. The cases differ
// in what the child does with its input: reads it whole, ignores it, or leaves it to a process
// that outlives the command.
struct Fed {
    Outcome outcome;
    Error err;
    std::string out;
    int64_t written = -1;
    std::string reason;
    std::chrono::steady_clock::duration took;
};

// args pick the helper's behaviour, such as "cat" or "exit 0". The feed has to be started on the
// spec before runCommand gets it, and finish comes after the command has ended, when the byte
// count and the reason are collected.
Fed feedHelper(std::vector<std::string> args, const std::string& input, const std::string& dir) {
    auto o = std::make_shared<SyncBuffer>(0);
    platform::ProcessSpec s;
    s.path = wltest::selfPath();
    s.args = {"--cmdhelper"};
    s.args.insert(s.args.end(), args.begin(), args.end());
    s.env = platform::process().inheritedEnvironment();
    s.env.push_back(stdinEnv(input));
    s.dir = dir;
    s.stdoutSink = o;
    s.stderrSink = std::make_shared<SyncBuffer>(0);
    Fed f;
    std::shared_ptr<StdinFeed> feed;
    EXPECT_FALSE(startStdin(s, input, feed));
    auto t0 = std::chrono::steady_clock::now();
    f.outcome = runCommand(s, 30s, f.err);
    feed->finish(f.written, f.reason);
    // Taken after finish, so that time spent waiting there for a blocked write counts too; the
    // two-second check below depends on it.
    f.took = std::chrono::steady_clock::now() - t0;
    int64_t dropped;
    f.out = o->Freeze(dropped);
    return f;
}

class StdinTest : public testing::Test {
protected:
    void SetUp() override {
        resetInterruptForTest();
        dir = wltest::tempDir();
        // The separator follows the form of the temporary folder's own path.
        pidFile = dir + (dir.find('\\') != std::string::npos ? "\\pids" : "/pids");
    }
    void TearDown() override { wltest::removeTree(dir); }
    std::string dir, pidFile;
};

}  // namespace

TEST(StdinEnvTest, CountsBytes) {
    EXPECT_EQ(stdinEnv(""), "WL_STDIN_BYTES=0");
    // The accented letter takes two bytes in UTF-8, so five characters count as 6.
    EXPECT_EQ(stdinEnv("h\xC3\xA9llo"), "WL_STDIN_BYTES=6");
}

TEST_F(StdinTest, InputOf65537BytesInTwoPieces) {
    std::vector<size_t> pieces;
    Fed f;
    {
        // Keeps the real write operation, which the lambda still calls through saved(), and puts
        // it back when the inner block ends.
        platform::ScopedOverride write(platform::process().writeHandle);
        platform::process().writeHandle = [&](platform::OsHandle h, const char* d, size_t n, size_t& done) {
            pieces.push_back(n);
            return write.saved()(h, d, n, done);
        };
        std::string input(65537, 'x');
        f = feedHelper({"cat"}, input, dir);
    }
    EXPECT_EQ(f.outcome, Outcome::Exited);
    EXPECT_FALSE(f.err) << f.err.message();
    EXPECT_EQ(f.out, "65537");
    EXPECT_EQ(f.written, 65537);
    EXPECT_EQ(f.reason, "");
    // One byte over 65536 forces a second write: 65536 + 1 = 65537.
    EXPECT_EQ(pieces, (std::vector<size_t>{65536, 1}));
}

TEST_F(StdinTest, CommandThatReadsNoneOfALargeInput) {
    std::string input(1 << 20, 'y');
    Fed f = feedHelper({"exit", "0"}, input, dir);
    EXPECT_EQ(f.outcome, Outcome::Exited);
    EXPECT_LT(f.written, static_cast<int64_t>(input.size()));
    EXPECT_FALSE(f.reason.empty());
    EXPECT_EQ(f.reason.find("still blocked"), std::string::npos) << f.reason;
#ifndef _WIN32
    // The pipe took one piece; the next write failed once the read end closed.
    EXPECT_EQ(f.written, 65536);
    EXPECT_EQ(f.reason, "write |1: Broken pipe");
#endif
}

#ifndef _WIN32
TEST_F(StdinTest, ChildThatHoldsTheInputAndNeverReads) {
    // A process outside the command's tree inherited the read end.
    std::string input(1 << 20, 'z');
    Fed f = feedHelper({"stdinbg", pidFile}, input, dir);
    std::vector<int64_t> pids = wltest::readPids(pidFile, 1, 60000);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(f.outcome, Outcome::Exited);
    EXPECT_EQ(f.reason,
              "still blocked 2s after the command ended (a child process holds the pipe and does not read it)");
    EXPECT_GE(f.took, 2s);
    // This process outlived the command, so nothing else in the test ends it; it must be gone
    // before the temporary folder is removed.
    wltest::killProcess(pids[0]);
    EXPECT_TRUE(wltest::waitGone(pids[0], 60000));
}
#endif
