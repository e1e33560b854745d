// Commands on the simulated host: programs are executables in the simulated
// tree (a Windows path C:\Windows\System32\x.exe is the file
// <root>/C/Windows/System32/x.exe, names compared without regard to case),
// and a process tree is the child's own process group, killed as a whole.
// Tested by tests/commands/run_test.cpp.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/osfile.h"
#include "platform/random.h"
#include "platform/sim/simhost.h"
#include "platform/thread.h"

extern char** environ;

namespace wl::sim {

// The path in the simulated tree of a Windows drive path ("C:\Windows" or
// "C:/Windows", also with the \\?\ prefix); each element is matched without
// regard to case, as Windows does. Other paths are paths of this machine
// and stay as they are. False for a drive path that names no drive.
bool osPathOfWindowsPath(const std::string& in, std::string& out) {
    std::string p = in;
    if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
    bool drivePath = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])) &&
                     (p.size() == 2 || p[2] == '\\' || p[2] == '/');
    if (!drivePath) {
        out = in;
        return true;
    }
    const std::string& root = current().root;
    if (root.empty()) return false;
    std::string cur = root + "/" + static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    std::string rest = p.size() > 3 ? p.substr(3) : std::string();
    for (char& c : rest)
        if (c == '\\') c = '/';
    for (const std::string& elem : paths::split(rest, '/')) {
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            size_t s = cur.find_last_of('/');
            if (s != std::string::npos && s >= root.size() + 2) cur.resize(s);
            continue;
        }
        std::string exact = cur + "/" + elem;
        struct stat st;
        if (::lstat(exact.c_str(), &st) == 0) {
            cur = exact;
            continue;
        }
        std::string found;
        if (DIR* d = ::opendir(cur.c_str())) {
            std::string want = paths::lowerASCII(elem);
            while (struct dirent* e = ::readdir(d)) {
                if (paths::lowerASCII(e->d_name) == want) {
                    found = e->d_name;
                    break;
                }
            }
            ::closedir(d);
        }
        cur += "/" + (found.empty() ? elem : found);
    }
    out = cur;
    return true;
}

}  // namespace wl::sim

namespace wl::platform {

namespace {

Error errnoError(int e) {
    std::string text = strerror(e);
    switch (e) {
        case ENOENT:
        case ENOTDIR: return Error(std::make_shared<KindError>(ErrNotExist, e, text));
        case EACCES:
        case EPERM: return Error(std::make_shared<KindError>(ErrPermission, e, text));
        case EEXIST: return Error(std::make_shared<KindError>(ErrExist, e, text));
        default: return Error(std::make_shared<SysError>(e, text));
    }
}

fs::FileInfo infoOf(const std::string& name, const struct stat& st) {
    fs::FileInfo fi;
    size_t s = name.find_last_of("/\\");
    fi.name = s == std::string::npos ? name : name.substr(s + 1);
    fi.size = st.st_size;
    fi.mode = st.st_mode & 0777;
    switch (st.st_mode & S_IFMT) {
        case S_IFDIR: fi.mode |= fs::ModeDir; break;
        case S_IFLNK: fi.mode |= fs::ModeSymlink; break;
        case S_IFIFO: fi.mode |= fs::ModeNamedPipe; break;
        case S_IFSOCK: fi.mode |= fs::ModeSocket; break;
        case S_IFCHR: fi.mode |= fs::ModeDevice | fs::ModeCharDevice; break;
        case S_IFBLK: fi.mode |= fs::ModeDevice; break;
        default: break;
    }
    fi.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return fi;
}

std::string signalName(int sig) {
    const char* s = strsignal(sig);
    std::string t = s ? s : ("signal " + std::to_string(sig));
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return t;
}

// Copies one output pipe into its sink until the end.
struct Copiers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};

void copyPipe(int fd, std::shared_ptr<Writer> sink, std::shared_ptr<Copiers> state) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (sink) sink->write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(state->mu);
    --state->running;
    state->cv.notify_all();
}

class SimChild : public ChildProcess {
public:
    SimChild(pid_t pid, std::shared_ptr<Copiers> copiers) : pid_(pid), copiers_(std::move(copiers)) {}

    int64_t pid() const override { return pid_; }
    void resume() override {}

    Error wait() override {
        siginfo_t info{};
        for (;;) {
            // Wait without reaping, so that kill() never hits a reused id.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
            if (errno != EINTR) return errnoError(errno);
        }
        int status = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            reaped_ = true;
        }
        {
            std::unique_lock<std::mutex> lock(copiers_->mu);
            copiers_->cv.wait(lock, [&] { return copiers_->running == 0; });
        }
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) == 0) return {};
            return errorf("exit status %d", WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) return newError("signal: " + signalName(WTERMSIG(status)));
        return errorf("exit status %d", status);
    }

    Error kill() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (reaped_) return newError("os: process already finished");
        if (::kill(pid_, SIGKILL) != 0) return errnoError(errno);
        return {};
    }

private:
    pid_t pid_;
    std::shared_ptr<Copiers> copiers_;
    std::mutex mu_;
    bool reaped_ = false;
};

Error startSim(const ProcessSpec& spec, std::shared_ptr<ChildProcess>& out) {
    std::string path;
    if (!sim::osPathOfWindowsPath(spec.path, path))
        return pathError("fork/exec", spec.path, newError("the simulated host has no root"));

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        Error e = errnoError(errno);
        closeAll();
        return wrap(e, "pipe");
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (spec.stdinRead != kNoOsHandle) {
        posix_spawn_file_actions_adddup2(&fa, static_cast<int>(spec.stdinRead), 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> argStore;
    argStore.push_back(path);
    argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = spec.env;
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), spec.inheritEnv ? ::environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outPipe[1] = errPipe[1] = -1;
    if (rc != 0) {
        closeAll();
        return pathError("fork/exec", spec.path, errnoError(rc));
    }
    auto copiers = std::make_shared<Copiers>();
    copiers->running = 2;
    startDetached([from = outPipe[0], sink = spec.stdoutSink, copiers] { copyPipe(from, sink, copiers); });
    startDetached([from = errPipe[0], sink = spec.stderrSink, copiers] { copyPipe(from, sink, copiers); });
    out = std::make_shared<SimChild>(pid, copiers);
    return {};
}

// The groups of the running commands end with this process however it ends
// (a crash, SIGKILL), as the processes of a kill-on-close job do on Windows
// when the job's last handle closes with the collector. A guard process,
// started on first need, holds the reading end of a pipe whose writing end
// only this process holds (close-on-exec keeps it out of the commands). It
// is told each group as the group is assigned (+pid) and released (-pid) and,
// when the pipe ends, kills the groups still listed and exits.
constexpr size_t kMaxGuarded = 4096;

[[noreturn]] void guardMain(int readFd) {
    // A child of a process with threads: only calls that are safe after fork.
    ::setsid();  // out of the terminal's session and of the collector's group
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, nullptr);
    ::sigaction(SIGHUP, &ign, nullptr);
    ::sigaction(SIGPIPE, &ign, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Hold nothing of the collector's: no output pipe of a reader waiting for
    // its end, no file, no work directory.
    int fd = ::fcntl(readFd, F_DUPFD, 3);
    int devNull = ::open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; ++i) ::dup2(devNull, i);
    ::dup2(fd, 3);
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        for (int i = 4; i < 65536; ++i) ::close(i);
    }
    [[maybe_unused]] int rc = ::chdir("/");
    static pid_t groups[kMaxGuarded];
    size_t n = 0;
    int32_t v = 0;
    size_t have = 0;
    for (;;) {
        ssize_t r = ::read(3, reinterpret_cast<char*>(&v) + have, sizeof v - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        if (have < sizeof v) continue;
        have = 0;
        if (v > 0 && n < kMaxGuarded) {
            groups[n++] = v;
        } else if (v < 0) {
            for (size_t i = 0; i < n; ++i) {
                if (groups[i] == -v) {
                    groups[i] = groups[--n];
                    break;
                }
            }
        }
    }
    for (size_t i = 0; i < n; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

// Tells the guard process about a group (+pid) or its release (-pid).
void tellGuard(int32_t v) {
    static std::once_flag once;
    static int writeFd = -1;
    std::call_once(once, [] {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid == 0) guardMain(p[0]);
        ::close(p[0]);
        if (pid < 0) {
            ::close(p[1]);
            return;
        }
        writeFd = p[1];
    });
    if (writeFd < 0) return;
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    while (::write(writeFd, &v, sizeof v) < 0 && errno == EINTR) {}
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Jobs: the process group of the child, which is its own group leader.
struct SimJobs {
    std::mutex mu;
    intptr_t next = 1;
    std::map<intptr_t, pid_t> groups;  // 0 until a process is assigned
};
SimJobs& simJobs() {
    static SimJobs* j = new SimJobs();
    return *j;
}

pid_t groupOf(intptr_t job) {
    SimJobs& j = simJobs();
    std::lock_guard<std::mutex> lock(j.mu);
    auto it = j.groups.find(job);
    return it == j.groups.end() ? 0 : it->second;
}

}  // namespace

ProcessCalls systemProcess() {
    ProcessCalls calls;
    calls.start = startSim;
    calls.makePipe = [](OsHandle& r, OsHandle& w) -> Error {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(errno);
        r = fds[0];
        w = fds[1];
        return {};
    };
    calls.writeHandle = [](OsHandle h, const char* data, size_t n, size_t& done) -> Error {
        done = 0;
        // A reader that went away must fail the write, not end the collector:
        // SIGPIPE is held back on this thread and taken away again.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        Error err;
        while (done < n) {
            ssize_t w = ::write(static_cast<int>(h), data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = pathError("write", "|1", errnoError(errno));
                break;
            }
            done += static_cast<size_t>(w);
        }
        if (err) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {}
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return err;
    };
    calls.closeHandle = [](OsHandle h) -> Error {
        if (::close(static_cast<int>(h)) != 0) return errnoError(errno);
        return {};
    };
    calls.newKillOnCloseJob = []() -> intptr_t {
        SimJobs& j = simJobs();
        std::lock_guard<std::mutex> lock(j.mu);
        intptr_t id = j.next++;
        j.groups[id] = 0;
        return id;
    };
    calls.assignToJob = [](intptr_t job, int64_t pid, bool& openFailed) -> Error {
        openFailed = false;
        // The child was started as the leader of its own group.
        if (::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) {
            openFailed = errno == ESRCH;
            return openFailed ? errnoError(ESRCH) : newError("the process does not lead its own process group");
        }
        SimJobs& j = simJobs();
        std::lock_guard<std::mutex> lock(j.mu);
        auto it = j.groups.find(job);
        if (it == j.groups.end()) return errnoError(EBADF);
        it->second = static_cast<pid_t>(pid);
        tellGuard(static_cast<int32_t>(pid));
        return {};
    };
    calls.terminateJob = [](intptr_t job) -> Error {
        pid_t g = groupOf(job);
        if (g <= 0) return {};
        if (::killpg(g, SIGKILL) != 0 && errno != ESRCH) return errnoError(errno);
        return {};
    };
    calls.closeJobHandle = [](intptr_t job) {
        pid_t g = 0;
        {
            SimJobs& j = simJobs();
            std::lock_guard<std::mutex> lock(j.mu);
            auto it = j.groups.find(job);
            if (it == j.groups.end()) return;
            g = it->second;
            j.groups.erase(it);
        }
        // Kill on close: whatever is left of the group ends with it.
        if (g > 0) {
            ::killpg(g, SIGKILL);
            tellGuard(-static_cast<int32_t>(g));
        }
    };
    calls.inheritedEnvironment = [] {
        std::vector<std::string> out;
        for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    };
    calls.makeDirIn = [](const std::string& baseIn, const std::string& prefix, std::string& out) -> Error {
        std::string base = baseIn;
        if (base.empty()) {
            const char* tmp = ::getenv("TMPDIR");
            base = (tmp && *tmp) ? tmp : "/tmp";
        }
        for (int attempt = 0; attempt < 10000; ++attempt) {
            uint32_t r = 0;
            if (Error e = secureRandom(&r, sizeof r)) return e;
            std::string p = base + "/" + prefix + std::to_string(r);
            if (::mkdir(p.c_str(), 0700) == 0) {
                out = p;
                return {};
            }
            if (errno != EEXIST) return pathError("mkdirtemp", base + "/" + prefix + "*", errnoError(errno));
        }
        return pathError("mkdirtemp", base + "/" + prefix + "*", errnoError(EEXIST));
    };
    calls.searchPathOf = [](const std::vector<std::string>& dirs) {
        std::string out;
        for (const std::string& d : dirs) {
            std::string os;
            if (!sim::osPathOfWindowsPath(d, os)) continue;
            out += os;
            out += ':';
        }
        return out + "/usr/bin:/bin:/usr/sbin:/sbin";
    };
    calls.isDirectory = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    calls.lstatCandidate = [](const std::string& p, fs::FileInfo& out) -> Error {
        std::string os;
        if (!sim::osPathOfWindowsPath(p, os)) return pathError("lstat", p, ErrNotExist);
        struct stat st;
        if (::lstat(os.c_str(), &st) != 0) return pathError("lstat", p, errnoError(errno));
        out = infoOf(p, st);
        return {};
    };
    return calls;
}

}  // namespace wl::platform
