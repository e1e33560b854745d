// The processor count follows the process's affinity: a collection confined
// to one processor (taskset, a container's CPU set) sizes its key, deflate
// and digest threads for one, not for the whole machine.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/processors.h"

namespace wl {
namespace {

TEST(ProcessorCount, FollowsTheAffinity) {
    // In a child, so that the confinement and the count it keeps stay there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(10);
        int first = -1;
        for (int i = 0; i < CPU_SETSIZE && first < 0; i++)
            if (CPU_ISSET(i, &set)) first = i;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(11);
        _exit(platform::processorCount() == 1 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(platform::processorCount(), 1u);
}

}  // namespace
}  // namespace wl
#endif
