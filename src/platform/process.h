// The platform's process execution for commands: starting a program with
// pipes, waiting for it, killing it, and the process-tree containers (job
// objects on Windows, process groups on the simulated host).
//
// The operations form one table (process()), filled by
// platform/windows/process_win.cpp and platform/sim/process_sim.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "common/io.h"

namespace wl::platform {

// A handle of the platform (a Windows HANDLE or a POSIX descriptor).
using OsHandle = intptr_t;
constexpr OsHandle kNoOsHandle = -1;

// What to start.
struct ProcessSpec {
    // The program file: a Windows path, or (the pack of the work directory)
    // a path of the machine the collector runs on.
    std::string path;
    std::vector<std::string> args;  // without the program name; each passed as one argument
    std::vector<std::string> env;   // NAME=value entries
    bool inheritEnv = false;        // the collector's own environment instead of env
    std::string dir;                // working directory; empty: the collector's
    // Sinks of the two output streams, written by copying threads of the
    // platform; null discards the stream.
    std::shared_ptr<Writer> stdoutSink, stderrSink;
    // The read end of a pipe to use as standard input; kNoOsHandle gives the
    // null device. The handle stays the caller's.
    OsHandle stdinRead = kNoOsHandle;
    // Start without running (Windows: CREATE_SUSPENDED) until resume(), so
    // that the child is in its job before it can start anything.
    bool suspended = false;
};

// A started child process.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual int64_t pid() const = 0;
    // Lets a child started suspended run.
    virtual void resume() = 0;
    // Waits until the child has ended and both output streams are at their
    // end. Returns nothing for exit status 0, else "exit status N" (or the
    // signal on the simulated host). Called once, on one thread.
    virtual Error wait() = 0;
    // Kills the child itself (not its tree).
    virtual Error kill() = 0;
};

struct ProcessCalls {
    std::function<Error(const ProcessSpec& spec, std::shared_ptr<ChildProcess>& out)> start;

    // Pipes for standard input: both ends are created not inheritable.
    std::function<Error(OsHandle& readEnd, OsHandle& writeEnd)> makePipe;
    // One write; `done` is what was written (also on an error).
    std::function<Error(OsHandle h, const char* data, size_t n, size_t& done)> writeHandle;
    std::function<Error(OsHandle h)> closeHandle;

    // Process-tree containers. A job is 0 when there is none.
    //
    // newKillOnCloseJob: a new kill-on-close container, or 0 (without a message
    // when the system has none; logging "CreateJobObject: %v" or
    // "SetInformationJobObject: %v" when making one failed).
    std::function<intptr_t()> newKillOnCloseJob;
    // Puts the process into the job; on an error, openFailed tells whether the
    // process could not be opened (rather than not assigned).
    std::function<Error(intptr_t job, int64_t pid, bool& openFailed)> assignToJob;
    // Ends every process in the job (exit code 1).
    std::function<Error(intptr_t job)> terminateJob;
    // Closes the job: every process still in it ends.
    std::function<void(intptr_t job)> closeJobHandle;

    // The collector's own environment, as the system gives it now, with the
    // hidden per-drive entries of Windows ("=C:=C:\...").
    std::function<std::vector<std::string>()> inheritedEnvironment;
    // Creates a new directory named prefix plus a random number in base (an
    // existing directory) or, when base is empty, in the system's temporary
    // folder.
    std::function<Error(const std::string& base, const std::string& prefix, std::string& out)> makeDirIn;
    // The PATH value of a command whose programs are to be found in these
    // Windows directories: on Windows the directories joined with ";"; on the
    // simulated host their places in the simulated tree, then the system
    // folders of this machine that the simulated programs (shell scripts) need,
    // joined with ":".
    std::function<std::string(const std::vector<std::string>& winDirs)> searchPathOf;
    // Whether a path of the machine is an existing directory.
    std::function<bool(const std::string& path)> isDirectory;
    // Status of a command candidate that does not follow a final link.
    std::function<Error(const std::string& path, fs::FileInfo& out)> lstatCandidate;
};

ProcessCalls& process();
// platform/windows/process_win.cpp, platform/sim/process_sim.cpp.
ProcessCalls systemProcess();

}  // namespace wl::platform
