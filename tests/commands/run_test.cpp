// Running commands: outcomes, the output cap, and process trees that never
// outlive the run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collect/interrupt.h"
#include "collector/commands/command.h"
#include "collector/pathsafety/wow64.h"
#include "helper.h"

using namespace wl;
using namespace wl::commands;
using namespace std::chrono_literals;

namespace {

struct Ran {
    Outcome outcome;
    Error err;
    std::string out, errOut;
    int64_t droppedOut = 0, droppedErr = 0;
    std::chrono::steady_clock::duration took;
    Duration timeout{};
};

std::string g_workDir;  // the children's working directory

Ran runHelper(std::vector<std::string> args, Duration timeout, int64_t limit = maxCommandOutput) {
    auto o = std::make_shared<SyncBuffer>(limit);
    auto e = std::make_shared<SyncBuffer>(limit);
    platform::ProcessSpec s;
    s.path = wltest::selfPath();
    s.args = {"--cmdhelper"};
    s.args.insert(s.args.end(), args.begin(), args.end());
    s.env = platform::process().inheritedEnvironment();
    s.dir = g_workDir;
    s.stdoutSink = o;
    s.stderrSink = e;
    Ran r;
    auto t0 = std::chrono::steady_clock::now();
    r.outcome = runCommand(s, timeout, r.err);
    r.took = std::chrono::steady_clock::now() - t0;
    r.out = o->Freeze(r.droppedOut);
    r.errOut = e->Freeze(r.droppedErr);
    r.timeout = timeout;
    return r;
}

// Generous ceilings for what the tests wait for: they return as soon as the
// event happened, and only a broken run waits them out.
constexpr int kWaitMs = 60000;

// Runs a helper that only a time-out ends, with a time-out that grows until
// the helper had started what the test looks at before it was killed (its n
// pids are in the pid file, or `ready` holds): on a loaded machine a short
// time-out can come before the helper has even started.
Ran runToTimeOut(const std::vector<std::string>& args, const std::string& pidFile, size_t n, std::vector<int64_t>& pids,
                 int64_t limit = maxCommandOutput, const std::function<bool(const Ran&)>& ready = nullptr) {
    for (Duration t = 1s;; t *= 4) {
        Ran r = runHelper(args, t, limit);
        // The tree is gone or (escape) has written by the end of the kill
        // grace: what the file holds now is all it will hold.
        pids = n ? wltest::readPids(pidFile, n, 0) : std::vector<int64_t>{};
        if ((pids.size() >= n && (!ready || ready(r))) || t >= 64s) return r;
        for (int64_t pid : pids) wltest::killProcess(pid);
    }
}

class RunCommandTest : public testing::Test {
protected:
    void SetUp() override {
        resetInterruptForTest();
        dir = wltest::tempDir();
        pidFile = dir + (dir.find('\\') != std::string::npos ? "\\pids" : "/pids");
        g_workDir = dir;
    }
    void TearDown() override {
        resetInterruptForTest();
        wltest::removeTree(dir);
    }
    std::string dir, pidFile;
};

}  // namespace

TEST(SyncBufferTest, KeepsUpToTheLimitAndCountsTheRest) {
    struct Case {
        int64_t limit;
        std::vector<size_t> writes;
        size_t kept;
        int64_t dropped;
    };
    const Case cases[] = {
        {10, {10}, 10, 0},        // exactly the cap
        {10, {11}, 10, 1},        // one byte more
        {10, {4, 4, 4}, 10, 2},   // the write that crosses the cap keeps its head
        {10, {10, 5}, 10, 5},     // nothing kept after the cap
        {0, {100, 100}, 200, 0},  // no limit
    };
    for (const Case& c : cases) {
        SyncBuffer b(c.limit);
        std::string all;
        for (size_t n : c.writes) {
            std::string chunk(n, static_cast<char>('a' + all.size() % 26));
            EXPECT_FALSE(b.write(chunk));  // the writer is never told
            all += chunk;
        }
        int64_t dropped = -1;
        std::string kept = b.Freeze(dropped);
        EXPECT_EQ(kept, all.substr(0, c.kept)) << c.limit;
        EXPECT_EQ(dropped, c.dropped) << c.limit;
    }
}

TEST(SyncBufferTest, WritesAfterFreezeAreDropped) {
    SyncBuffer b(100);
    b.write("abc");
    int64_t dropped = 0;
    EXPECT_EQ(b.Freeze(dropped), "abc");
    b.write("late");
    EXPECT_EQ(b.Freeze(dropped), "");
}

TEST(CommandTextTest, CommandLineAndDurations) {
    EXPECT_EQ(commandLine("netsh.exe", {}), "netsh.exe");
    EXPECT_EQ(commandLine("powershell.exe", {"-c", "Get-Thing x"}), "powershell.exe -c Get-Thing x");
    EXPECT_EQ(durationString(600s), "10m0s");
    EXPECT_EQ(durationString(10s), "10s");
    EXPECT_EQ(durationString(2s), "2s");
    EXPECT_EQ(durationString(120s), "2m0s");
    EXPECT_EQ(durationString(3661s), "1h1m1s");
    EXPECT_EQ(durationString(1500ms), "1.5s");
    EXPECT_EQ(durationString(0s), "0s");
    EXPECT_EQ(durationString(250ms), "250ms");
}

TEST(CommandConstantsTest, CapFollowsThePointerWidth) {
    EXPECT_EQ(defaultMaxCommandOutput, sizeof(void*) == 4 ? 33554432 : 268435456);
}

TEST_F(RunCommandTest, ExitStatusAndOutputs) {
    Ran r = runHelper({"exit", "3"}, 30s);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_EQ(r.err.message(), "exit status 3");

    r = runHelper({"out", "5", "3"}, 30s);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, "ooooo");
    EXPECT_EQ(r.errOut, "eee");
}

TEST_F(RunCommandTest, OutputOfExactlyTheCapAndOneByteMore) {
    const int64_t cap = 1 << 20;
    Ran r = runHelper({"out", std::to_string(cap), std::to_string(cap + 1)}, 60s, cap);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_EQ(static_cast<int64_t>(r.out.size()), cap);
    EXPECT_EQ(r.droppedOut, 0);
    EXPECT_EQ(static_cast<int64_t>(r.errOut.size()), cap);
    EXPECT_EQ(r.droppedErr, 1);
}

TEST_F(RunCommandTest, TimeOutKillsChildAndGrandchild) {
    wltest::LogCapture log;
    std::vector<int64_t> pids;
    Ran r = runToTimeOut({"tree", pidFile}, pidFile, 2, pids);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    EXPECT_TRUE(r.err) << "the killed child's wait result";
    // Killed and reaped, not given up on after the kill grace.
    EXPECT_EQ(r.err.message().find("after kill"), std::string::npos) << r.err.message();
    for (int64_t pid : pids) {
        EXPECT_TRUE(wltest::waitGone(pid, kWaitMs)) << pid;
        wltest::killProcess(pid);
    }
    EXPECT_NE(log.text().find("timed out after " + durationString(r.timeout) + ", killing its process tree"),
              std::string::npos)
        << log.text();
    // The job did it: no word of taskkill, the fallback (which under Wine
    // could not do it anyway: Wine's taskkill has no /T).
    EXPECT_EQ(log.text().find("taskkill"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("for the job"), std::string::npos) << log.text();
}

TEST_F(RunCommandTest, BackgroundProcessEndsWithTheJob) {
    // Not holding the output pipes: the command ends at once, and its
    // background process ends when the job is closed.
    // (Waiting for the background process would end in the time-out.)
    Ran r = runHelper({"bg", pidFile, "free"}, 120s);
    std::vector<int64_t> pids = wltest::readPids(pidFile, 1, kWaitMs);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(wltest::waitGone(pids[0], kWaitMs));
    wltest::killProcess(pids[0]);
}

TEST_F(RunCommandTest, BackgroundProcessHoldingThePipesRunsToTheTimeOut) {
    std::vector<int64_t> pids;
    Ran r = runToTimeOut({"bg", pidFile, "hold"}, pidFile, 1, pids);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    EXPECT_TRUE(wltest::waitGone(pids[0], kWaitMs));
    wltest::killProcess(pids[0]);
}

TEST_F(RunCommandTest, FloodingCommandThatNeverExits) {
    const int64_t cap = 1 << 20;
    std::vector<int64_t> none;
    Ran r = runToTimeOut({"flood"}, pidFile, 0, none, cap, [](const Ran& r) { return r.droppedOut > 0; });
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    EXPECT_EQ(static_cast<int64_t>(r.out.size()), cap);
    EXPECT_GT(r.droppedOut, 0);
}

TEST_F(RunCommandTest, InterruptionKillsTheRunningTree) {
    std::string file = pidFile;
    std::thread interrupter([file] {
        wltest::readPids(file, 2, kWaitMs);  // the tree runs
        Interrupt();
    });
    // The time-out is far beyond the wait for the tree: only the
    // interruption ends this command.
    Ran r = runHelper({"tree", pidFile}, 600s);
    interrupter.join();
    std::vector<int64_t> pids = wltest::readPids(pidFile, 2, 0);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(r.outcome, Outcome::Interrupted);
    EXPECT_EQ(r.err.message().find("after kill"), std::string::npos) << r.err.message();
    for (int64_t pid : pids) {
        EXPECT_TRUE(wltest::waitGone(pid, kWaitMs)) << pid;
        wltest::killProcess(pid);
    }
    // Nothing starts any more.
    r = runHelper({"exit", "0"}, 5s);
    EXPECT_EQ(r.outcome, Outcome::NotStarted);
    EXPECT_TRUE(r.err.is(ErrCollectorInterrupted));
}

TEST_F(RunCommandTest, TreeKilledAtRegistrationCountsAsInterrupted) {
    // The interruption came between the start and the registration: the
    // registration kills the tree, and the wait result that follows is not
    // an ordinary end.
    ProcessTree tree{platform::ProcessSpec{}};
    struct Dead : platform::ChildProcess {
        int64_t pid() const override { return 1; }
        void resume() override {}
        Error wait() override { return {}; }
        Error kill() override { return {}; }
    };
    tree.child = std::make_shared<Dead>();
    // A stand-in job, so that the kill reaches nothing real.
    int terminated = 0;
    platform::ScopedOverride processCalls(platform::process());
    platform::process().terminateJob = [&](intptr_t) {
        ++terminated;
        return Error();
    };
    platform::process().closeJobHandle = [](intptr_t) {};
    tree.job = 42;
    Interrupt();
    auto deregister = registerRunning(&tree);
    deregister();
    EXPECT_EQ(terminated, 1);
    auto res = std::make_shared<WaitResult>();
    res->done = true;
    res->err = newError("exit status 1");
    Error err;
    EXPECT_EQ(awaitCommand(tree, res, 5s, err), Outcome::Interrupted);
    EXPECT_EQ(err.message(), "exit status 1");
    tree.release();
}

TEST_F(RunCommandTest, InterruptionAfterTheEndGivesAnOrdinaryExit) {
    ProcessTree tree{platform::ProcessSpec{}};
    auto res = std::make_shared<WaitResult>();
    res->done = true;
    res->err = newError("exit status 1");
    Interrupt();
    Error err;
    EXPECT_EQ(awaitCommand(tree, res, 5s, err), Outcome::Exited);
    EXPECT_EQ(err.message(), "exit status 1");
}

TEST_F(RunCommandTest, StartFailure) {
    auto o = std::make_shared<SyncBuffer>(0);
    platform::ProcessSpec s;
    s.path = dir + "/no-such-program.exe";
    s.stdoutSink = s.stderrSink = o;
    Error err;
    EXPECT_EQ(runCommand(s, 5s, err), Outcome::NotStarted);
    EXPECT_NE(err.message().find("no-such-program.exe"), std::string::npos) << err.message();
    EXPECT_FALSE(err.is(ErrCollectorInterrupted));
}

#ifndef _WIN32
TEST_F(RunCommandTest, ChildThatKeepsRunningAfterTheKill) {
    // A process that left the process group keeps the output pipe open:
    // after the grace time the run gives up on it.
    std::vector<int64_t> pids;
    Ran r = runToTimeOut({"escape", pidFile}, pidFile, 1, pids);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    EXPECT_EQ(r.err.message(), "command did not exit within 10s after kill; output may be incomplete");
    EXPECT_GE(r.took, 10s);
    wltest::killProcess(pids[0]);
    EXPECT_TRUE(wltest::waitGone(pids[0], kWaitMs));
}

TEST_F(RunCommandTest, WithoutAJobTaskkillEndsTheTree) {
    // No container could be made: the time-out falls back to taskkill /T,
    // here a stand-in in the simulated system directory that kills the
    // process group.
    wltest::SimRoot sim;
    sim.writeFile("C/Windows/System32/taskkill.exe",
                  "#!/bin/sh\n[ \"$1 $2 $3\" = \"/T /F /PID\" ] || exit 9\nexec /bin/kill -s KILL -- -\"$4\"\n", true);
    platform::ScopedOverride newJob(platform::process().newKillOnCloseJob);
    platform::process().newKillOnCloseJob = [] { return intptr_t(0); };
    wltest::LogCapture log;
    std::vector<int64_t> pids;
    Ran r = runToTimeOut({"tree", pidFile}, pidFile, 2, pids);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    for (int64_t pid : pids) {
        EXPECT_TRUE(wltest::waitGone(pid, kWaitMs)) << pid;
        wltest::killProcess(pid);
    }
    EXPECT_EQ(log.text().find("taskkill"), std::string::npos) << log.text();
}

TEST_F(RunCommandTest, WithoutTaskkillOnlyTheCommandIsKilled) {
    wltest::SimRoot sim;  // no taskkill.exe
    platform::ScopedOverride newJob(platform::process().newKillOnCloseJob);
    platform::process().newKillOnCloseJob = [] { return intptr_t(0); };
    wltest::LogCapture log;
    std::vector<int64_t> pids;
    Ran r = runToTimeOut({"tree", pidFile}, pidFile, 2, pids);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(r.outcome, Outcome::TimedOut);
    EXPECT_TRUE(wltest::waitGone(pids[0], kWaitMs));
    // The grandchild was not reached and kept the output pipe.
    EXPECT_EQ(r.err.message(), "command did not exit within 10s after kill; output may be incomplete");
    EXPECT_NE(log.text().find("taskkill not available ("), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("), killing only the command"), std::string::npos) << log.text();
    for (int64_t pid : pids) wltest::killProcess(pid);
}
#endif
