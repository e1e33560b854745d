// Commands on Windows: CreateProcessW with pipes, kill-on-close job
// objects, and the files the command set-up looks at.
// Tested by tests/commands/run_test.cpp (under Wine).
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/windows/sysproc.h"
#include "collect/log.h"
#include "platform/process.h"
#include "common/format.h"
#include "common/utf8.h"
#include "platform/random.h"
#include "platform/windows/winerr.h"
#include "platform/thread.h"

namespace wl::platform {

namespace {

// The extended limit information is passed in the layout of the build's
// pointer width: 112 bytes on 32 bits, 144 on 64, the limit flags at 16.
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation.LimitFlags) == 16);
static_assert(sizeof(void*) != 4 || sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 112);
static_assert(sizeof(void*) != 8 || sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

// wchar_t is 16 bits on Windows, so the UTF-16 units are copied one for one; surrogate pairs stay
// as they are.
std::wstring wide(const std::string& s) {
    std::u16string w = utf8::toUTF16(s);
    return std::wstring(w.begin(), w.end());
}

std::string narrow(const wchar_t* w, size_t n) { return utf8::fromUTF16(std::u16string(w, w + n)); }

// One argument as the C runtime's command-line parser reads it back.
void appendEscapeArg(std::wstring& b, const std::wstring& s) {
    // An empty argument has to be written as two quotes, or it would vanish from the command line
    // and shift those after it.
    if (s.empty()) {
        b += L"\"\"";
        return;
    }
    // The name covers quotes as well as backslashes: either one sends the argument through the
    // escaping loop below. Only a space or a tab calls for surrounding quotes.
    bool needsBackslash = false, hasSpace = false;
    for (wchar_t c : s) {
        if (c == L'"' || c == L'\\') needsBackslash = true;
        if (c == L' ' || c == L'\t') hasSpace = true;
    }
    if (!needsBackslash && !hasSpace) {
        b += s;
        return;
    }
    if (!needsBackslash) {
        b += L'"';
        b += s;
        b += L'"';
        return;
    }
    if (hasSpace) b += L'"';
    // Length of the run of backslashes just before the current character. The parser treats
    // backslashes specially only in front of a quote, so C:\x passes unchanged, while a run before
    // a quote is doubled and one more added for the quote itself: a\"b becomes a\\\"b. The inner
    // loop counts the run down to zero, ready for the next one.
    int slashes = 0;
    for (wchar_t c : s) {
        if (c == L'\\') {
            ++slashes;
        } else if (c == L'"') {
            for (; slashes > 0; --slashes) b += L'\\';
            b += L'\\';
        } else {
            slashes = 0;
        }
        b += c;
    }
    if (hasSpace) {
        for (; slashes > 0; --slashes) b += L'\\';
        b += L'"';
    }
}

// Lets wait() learn when both output pipes are drained. It is shared by the child object and the
// two detached copier threads, so it outlives whichever of them ends first; mu guards running.
struct Copiers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};

// Body of a copier thread; it owns r and closes it. It reads until the pipe's write ends are all
// closed or the read fails, and with a null sink it still drains the pipe. The count drops only
// after the last write to the sink, so a waiter that sees zero has the whole output.
void copyPipe(HANDLE r, std::shared_ptr<Writer> sink, std::shared_ptr<Copiers> state) {
    std::string buf(65536, '\0');
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(r, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) break;
        if (sink) sink->write(std::string_view(buf.data(), n));
    }
    CloseHandle(r);
    std::lock_guard<std::mutex> lock(state->mu);
    --state->running;
    state->cv.notify_all();
}

// A started process. It owns the process and thread handles from CreateProcessW; destroying it
// closes them but does not end the process. While the process handle is open, Windows does not
// give the process id to another process.
class WinChild : public ChildProcess {
public:
    WinChild(PROCESS_INFORMATION pi, std::shared_ptr<Copiers> copiers) : pi_(pi), copiers_(std::move(copiers)) {}
    ~WinChild() override {
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    int64_t pid() const override { return pi_.dwProcessId; }
    // Resumes the main thread at most once: the flag is cleared under the lock, so further calls,
    // and calls for a child that was not started suspended, do nothing.
    void resume() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (suspended_) ResumeThread(pi_.hThread);
        suspended_ = false;
    }
    // Takes no lock; startWin calls it before the child is handed out.
    void setSuspended(bool s) { suspended_ = s; }
    // Waits for the process first, then for the copiers, so the sinks hold the complete output on
    // return. A descendant that inherited a pipe's write end keeps that pipe open, and this call
    // waiting, after the process itself has ended. A non-zero exit code comes back as an error,
    // such as "exit status 3".
    Error wait() override {
        if (WaitForSingleObject(pi_.hProcess, INFINITE) == WAIT_FAILED) return winError(GetLastError());
        DWORD code = 0;
        if (!GetExitCodeProcess(pi_.hProcess, &code)) return winError(GetLastError());
        {
            std::unique_lock<std::mutex> lock(copiers_->mu);
            copiers_->cv.wait(lock, [&] { return copiers_->running == 0; });
        }
        if (code == 0) return {};
        return errorf("exit status %d", code);
    }
    // Ends this process only, not its descendants; terminateJob reaches the processes in a job.
    // The exit code given is 1, so wait() then reports "exit status 1".
    Error kill() override {
        if (!TerminateProcess(pi_.hProcess, 1)) return winError(GetLastError());
        return {};
    }

private:
    PROCESS_INFORMATION pi_;
    std::shared_ptr<Copiers> copiers_;
    std::mutex mu_;
    bool suspended_ = false;
};

// Handles are made inheritable only for the moment of one CreateProcess,
// under this lock, so that no other start passes them on.
std::mutex& spawnMutex() {
    // Allocated and not freed, so the lock stays usable while static objects are destroyed at
    // exit.
    static std::mutex* m = new std::mutex();
    return *m;
}

// The original handle keeps its own inheritance setting and its owner. The caller closes the copy;
// nullptr means failure.
HANDLE inheritableCopy(HANDLE h) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

// Stands in for a standard stream the caller did not supply. The handle is inheritable from the
// start, so call it under spawnMutex(). Failure is turned into nullptr to match inheritableCopy.
HANDLE openNul(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Starts the process with its three standard handles redirected and one copier thread per output
// pipe. The pipes are made without inheritance; only the short-lived copies reach the child. out
// is set only on success.
Error startWin(const ProcessSpec& spec, std::shared_ptr<ChildProcess>& out) {
    HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
    if (!CreatePipe(&outR, &outW, nullptr, 0)) return wrap(winError(GetLastError()), "pipe");
    if (!CreatePipe(&errR, &errW, nullptr, 0)) {
        Error e = winError(GetLastError());
        CloseHandle(outR);
        CloseHandle(outW);
        return wrap(e, "pipe");
    }

    std::wstring cmdline;
    // The path goes in twice: here as the program's first argument, and as the application name,
    // which spares CreateProcessW from working out the program from the command line.
    appendEscapeArg(cmdline, wide(spec.path));
    for (const std::string& a : spec.args) {
        cmdline += L' ';
        appendEscapeArg(cmdline, wide(a));
    }
    // The environment is a run of NUL-ended strings closed by one more NUL: A=1 and B=2 give
    // A=1\0B=2\0\0. An empty list still needs two NULs. With inheritEnv the block is not used and
    // a null pointer passes on this process's environment.
    std::wstring envBlock;
    if (!spec.inheritEnv) {
        for (const std::string& e : spec.env) {
            envBlock += wide(e);
            envBlock += L'\0';
        }
        if (spec.env.empty()) envBlock += L'\0';
        envBlock += L'\0';
    }
    std::wstring app = wide(spec.path);
    std::wstring dir = wide(spec.dir);

    PROCESS_INFORMATION pi{};
    DWORD startErr = 0;
    {
        std::lock_guard<std::mutex> lock(spawnMutex());
        HANDLE in =
            spec.stdinRead != kNoOsHandle ? inheritableCopy(reinterpret_cast<HANDLE>(spec.stdinRead)) : openNul(false);
        // Without a sink the child writes to NUL; the pipe then has no writer once outW is closed
        // below, and its copier ends at once.
        HANDLE o = spec.stdoutSink ? inheritableCopy(outW) : openNul(true);
        HANDLE e = spec.stderrSink ? inheritableCopy(errW) : openNul(true);
        if (!in || !o || !e) {
            startErr = GetLastError();
        } else {
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = in;
            si.hStdOutput = o;
            si.hStdError = e;
            // The Unicode flag is needed because envBlock holds wide characters. A suspended child
            // runs none of its code until resume(), which leaves time to put it into a job.
            DWORD flags = CREATE_UNICODE_ENVIRONMENT | (spec.suspended ? CREATE_SUSPENDED : 0);
            if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                spec.inheritEnv ? nullptr : envBlock.data(), dir.empty() ? nullptr : dir.c_str(), &si,
                                &pi))
                startErr = GetLastError();
        }
        // Closed while the lock is still held, on failure too, so the next start finds no
        // inheritable copies left over.
        for (HANDLE h : {in, o, e})
            if (h) CloseHandle(h);
    }
    // The parent must give up its write ends: while they are open, the copiers' ReadFile would not
    // see the end of the pipe and wait() would not return.
    CloseHandle(outW);
    CloseHandle(errW);
    if (startErr != 0) {
        CloseHandle(outR);
        CloseHandle(errR);
        return pathError("fork/exec", spec.path, winError(startErr));
    }
    auto copiers = std::make_shared<Copiers>();
    // Set before the threads start, so that neither a quick copier nor an early wait() finds a
    // count that leaves one out.
    copiers->running = 2;
    startDetached([from = outR, sink = spec.stdoutSink, copiers] { copyPipe(from, sink, copiers); });
    startDetached([from = errR, sink = spec.stderrSink, copiers] { copyPipe(from, sink, copiers); });
    auto child = std::make_shared<WinChild>(pi, copiers);
    child->setSuspended(spec.suspended);
    out = child;
    return {};
}

// The job object procedures, loaded on demand.
struct JobProcs {
    using CreateJob = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR);
    using SetInfo = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
    using Assign = BOOL(WINAPI*)(HANDLE, HANDLE);
    using Terminate = BOOL(WINAPI*)(HANDLE, UINT);
    CreateJob create = nullptr;
    SetInfo setInfo = nullptr;
    Assign assign = nullptr;
    Terminate terminate = nullptr;
    // The job calls are used as a set; one missing procedure rules out jobs altogether.
    bool all() const { return create && setInfo && assign && terminate; }
};

const JobProcs& jobProcs() {
    static const JobProcs p = [] {
        JobProcs j;
        j.create = win::systemProcAs<JobProcs::CreateJob>("kernel32.dll", "CreateJobObjectW");
        j.setInfo = win::systemProcAs<JobProcs::SetInfo>("kernel32.dll", "SetInformationJobObject");
        j.assign = win::systemProcAs<JobProcs::Assign>("kernel32.dll", "AssignProcessToJobObject");
        j.terminate = win::systemProcAs<JobProcs::Terminate>("kernel32.dll", "TerminateJobObject");
        return j;
    }();
    return p;
}

// Builds the file information from attribute data and a reparse tag the caller looked up. The name
// is what follows the last slash of either kind. Sizes join two 32-bit halves: high 1 and low 0
// make 4294967296.
fs::FileInfo infoOf(const std::string& path, const WIN32_FILE_ATTRIBUTE_DATA& d, uint32_t tag) {
    fs::FileInfo fi;
    size_t s = path.find_last_of("/\\");
    fi.name = s == std::string::npos ? path : path.substr(s + 1);
    fi.size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    uint64_t mt = (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
    fi.modTime = fs::filetimeToUnixNanos(mt);
    // Permissions are derived from the read-only bit alone: 0666 or 0444, with 0111 added for a
    // directory, so a read-only directory gets 0555.
    fi.mode = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fi.mode |= fs::ModeDir | 0111;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Symbolic links and mount points (junctions among them) count as links. Other reparse
        // points, and those whose tag could not be read and is 0, are marked irregular.
        bool link = tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
        fi.mode |= link ? fs::ModeSymlink : fs::ModeIrregular;
    }
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) fi.mode |= fs::ModeDevice;
    fs::WinAttributeData w;
    w.attributes = d.dwFileAttributes;
    w.sizeHigh = d.nFileSizeHigh;
    w.sizeLow = d.nFileSizeLow;
    w.lastWriteTime = mt;
    w.reparseTag = tag;
    fi.sys = w;
    return fi;
}

}  // namespace

ProcessCalls systemProcess() {
    ProcessCalls calls;
    calls.start = startWin;
    // Neither end is inheritable; startWin duplicates the read end it is given as stdin, and the
    // caller still has to close its own.
    calls.makePipe = [](OsHandle& r, OsHandle& w) -> Error {
        HANDLE hr = nullptr, hw = nullptr;
        if (!CreatePipe(&hr, &hw, nullptr, 0)) return winError(GetLastError());
        r = reinterpret_cast<OsHandle>(hr);
        w = reinterpret_cast<OsHandle>(hw);
        return {};
    };
    // Writes until everything is out, in pieces of at most 1 GiB because WriteFile takes a 32-bit
    // length. done holds the bytes written so far, also when an error is returned.
    calls.writeHandle = [](OsHandle h, const char* data, size_t n, size_t& done) -> Error {
        done = 0;
        while (done < n) {
            DWORD w = 0;
            DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
            if (!WriteFile(reinterpret_cast<HANDLE>(h), data + done, want, &w, nullptr)) {
                done += w;
                return pathError("write", "|1", winError(GetLastError()));
            }
            done += w;
        }
        return {};
    };
    calls.closeHandle = [](OsHandle h) -> Error {
        if (!CloseHandle(reinterpret_cast<HANDLE>(h))) return winError(GetLastError());
        return {};
    };
    // Returns 0 when no job can be had, which callers must take as "no job" and not as a handle.
    // With the kill-on-close limit, closing the last handle to the job ends the processes in it,
    // so the handle must be kept as long as they should run.
    calls.newKillOnCloseJob = []() -> intptr_t {
        const JobProcs& p = jobProcs();
        if (!p.all()) return 0;
        HANDLE job = p.create(nullptr, nullptr);
        if (!job) {
            logf("CreateJobObject: %v", winError(GetLastError()));
            return 0;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!p.setInfo(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            logf("SetInformationJobObject: %v", winError(GetLastError()));
            CloseHandle(job);
            return 0;
        }
        return reinterpret_cast<intptr_t>(job);
    };
    // openFailed tells a process that could not be opened from a refused assignment. The two
    // access rights are those AssignProcessToJobObject requires. job must be a non-zero result of
    // newKillOnCloseJob, which also ensures that the procedures were found.
    calls.assignToJob = [](intptr_t job, int64_t pid, bool& openFailed) -> Error {
        openFailed = false;
        HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(pid));
        if (!h) {
            openFailed = true;
            return winError(GetLastError());
        }
        Error err;
        if (!jobProcs().assign(reinterpret_cast<HANDLE>(job), h)) err = winError(GetLastError());
        CloseHandle(h);
        return err;
    };
    calls.terminateJob = [](intptr_t job) -> Error {
        if (!jobProcs().terminate(reinterpret_cast<HANDLE>(job), 1)) return winError(GetLastError());
        return {};
    };
    calls.closeJobHandle = [](intptr_t job) { CloseHandle(reinterpret_cast<HANDLE>(job)); };
    calls.inheritedEnvironment = [] {
        std::vector<std::string> out;
        wchar_t* block = GetEnvironmentStringsW();
        if (!block) return out;
        // Steps over NUL-ended strings until the empty one that closes the block; each step skips
        // the string and its NUL.
        for (wchar_t* p = block; *p;) {
            size_t len = wcslen(p);
            out.push_back(narrow(p, len));
            p += len + 1;
        }
        FreeEnvironmentStringsW(block);
        return out;
    };
    // Makes a new directory with a random number after the prefix, in the temporary directory when
    // no base is given. CreateDirectoryW fails on an existing name, so success means this call
    // created it. Only a name collision is retried; other errors end the search at once.
    calls.makeDirIn = [](const std::string& baseIn, const std::string& prefix, std::string& out) -> Error {
        std::string base = baseIn;
        if (base.empty()) {
            wchar_t buf[MAX_PATH + 2];
            DWORD n = GetTempPathW(MAX_PATH + 1, buf);
            if (n == 0 || n > MAX_PATH + 1) return winError(GetLastError());
            base = narrow(buf, n);
        }
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        for (int attempt = 0; attempt < 10000; ++attempt) {
            uint32_t r = 0;
            if (Error e = secureRandom(&r, sizeof r)) return e;
            std::string p = base + "\\" + prefix + std::to_string(r);
            if (CreateDirectoryW(wide(p).c_str(), nullptr)) {
                out = p;
                return {};
            }
            DWORD e = GetLastError();
            if (e != ERROR_ALREADY_EXISTS) return pathError("mkdirtemp", base + "\\" + prefix + "*", winError(e));
        }
        return pathError("mkdirtemp", base + "\\" + prefix + "*", winError(ERROR_ALREADY_EXISTS));
    };
    calls.searchPathOf = [](const std::vector<std::string>& dirs) {
        std::string out;
        for (const std::string& d : dirs) {
            if (!out.empty()) out += ';';
            out += d;
        }
        return out;
    };
    calls.isDirectory = [](const std::string& p) {
        DWORD a = GetFileAttributesW(wide(p).c_str());
        // The failure value has all bits set and would pass the directory test, so it is ruled out
        // first.
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    };
    // Describes the path itself and does not follow a link. The attribute call gives no reparse
    // tag, so a second look-up through FindFirstFileW fetches it from dwReserved0; if that fails
    // the tag stays 0 and the call still succeeds.
    calls.lstatCandidate = [](const std::string& p, fs::FileInfo& out) -> Error {
        std::wstring w = wide(p);
        WIN32_FILE_ATTRIBUTE_DATA d{};
        if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d))
            return pathError("lstat", p, winError(GetLastError()));
        uint32_t tag = 0;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            WIN32_FIND_DATAW fd{};
            HANDLE h = FindFirstFileW(w.c_str(), &fd);
            if (h != INVALID_HANDLE_VALUE) {
                tag = fd.dwReserved0;
                FindClose(h);
            }
        }
        out = infoOf(p, d, tag);
        return {};
    };
    return calls;
}

}  // namespace wl::platform
