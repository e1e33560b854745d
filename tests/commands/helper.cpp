/*
 * Lets the test executable act as its own child program, and gives the tests the means to follow
 * the processes that come out of it. helperMain picks a behaviour by its first argument: it
 * prints, floods, sleeps, or leaves further processes behind, some of them started through
 * spawnSelf. Modes that leave processes behind write the process ids to a file. A test polls that
 * file with readPids and then uses processAlive, waitGone and killProcess on the numbers. The file
 * is the only link between the two sides, so it is put in place complete, by a rename.
 */
#include "helper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

#include "platform/osfile.h"

namespace wltest {

namespace {

void sleepSeconds(int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }

// Writes by length, so zero bytes pass through. The flush sends the text out at once instead of
// leaving it in the buffer until the process exits.
void writeAll(FILE* f, const std::string& s) {
    fwrite(s.data(), 1, s.size(), f);
    fflush(f);
}

void writeFileText(const std::string& path, const std::string& text) {
    // readPids may look at the file at any moment. Writing under another name and renaming means
    // it finds either no file or the full text, never half a number.
    std::string tmp = path + ".part";
    {
        std::ofstream o(tmp, std::ios::binary);
        o << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

int64_t myPid() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return getpid();
#endif
}

// Starts this program again with the given helper arguments. hold: the
// child shares this process's standard handles; otherwise it gets none.
int64_t spawnSelf(const std::vector<std::string>& args, bool hold) {
#ifdef _WIN32
    std::wstring cmd = L"\"";
    std::string self = selfPath();
    cmd += std::wstring(self.begin(), self.end());
    cmd += L"\" --cmdhelper";
    // The arguments are joined with spaces and not quoted, so none of them may contain a space.
    for (const std::string& a : args) cmd += L" " + std::wstring(a.begin(), a.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Without hold the child inherits nothing and its three standard handles are null, so it can't
    // keep the caller's pipes open.
    if (!hold) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
    }
    // CreateProcessW may write into the command line, hence the modifiable buffer of cmd and not a
    // constant string.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, hold ? TRUE : FALSE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    // Closing the handles does not end the child; it only gives up this process's hold on it. The
    // id is all the caller gets.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
#else
    pid_t pid = fork();
    if (pid == 0) {
        if (!hold) {
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
        }
        std::vector<std::string> all{selfPath(), "--cmdhelper"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of "all", which must not change between here and
        // execv.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    return pid;
#endif
}

}  // namespace

#ifdef _WIN32
namespace {
std::wstring moduleName() {
    // Room for the longest path Windows allows, so the name is not cut off; the resize then drops
    // the unused rest.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), 32768);
    buf.resize(n);
    return buf;
}
std::string ascii(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out += static_cast<char>(c);  // ASCII paths in the tests
    return out;
}
}  // namespace
#endif

std::string selfPath() {
#ifdef _WIN32
    // Under Wine the test starts from a path of the Linux side, which a
    // child cannot be started from: the first call copies the executable
    // into the temporary folder (removed at exit).
    static const std::string path = [] {
        std::wstring m = moduleName();
        // A path with a drive letter can be started as it is. That also covers a child started
        // from the copy, which therefore makes no copy of its own.
        if (m.size() > 2 && m[1] == L':') return ascii(m);
        wchar_t tmp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, tmp);
        // The process id in the name keeps test programs that run at the same time from sharing,
        // and deleting, one copy.
        std::wstring copy = std::wstring(tmp) + L"wl_cmdhelper_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
        // Wine names such a module "unix\\path\\of\\linux", which opens with \\?\\ in front.
        std::wstring from = m.rfind(L"unix\\", 0) == 0 ? L"\\\\?\\" + m : m;
        if (!CopyFileW(from.c_str(), copy.c_str(), FALSE)) return ascii(m);
        // Static because atexit takes a plain function, and the lambda can't capture a local
        // variable for it.
        static std::wstring toRemove = copy;
        std::atexit([] { DeleteFileW(toRemove.c_str()); });
        return ascii(copy);
    }();
    return path;
#else
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
#endif
}

int helperMain(const std::vector<std::string>& a) {
#ifdef _WIN32
    // In text mode Windows would turn each "\n" into "\r\n" and change the byte counts the tests
    // rely on. For input it would also stop at a Ctrl-Z byte.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Code 2 stands for a missing mode, and at the end of the function for an unknown one.
    if (a.empty()) return 2;
    const std::string& mode = a[0];
    if (mode == "exit") return std::atoi(a.at(1).c_str());
    if (mode == "out") {
        // out N [M]: N bytes on stdout, M on stderr.
        long long n = std::atoll(a.at(1).c_str());
        long long m = a.size() > 2 ? std::atoll(a[2].c_str()) : 0;
        // Written in blocks, the last one cut to fit: 100000 bytes go out as 65536 and 34464. All
        // of stdout is flushed before the first byte goes to stderr.
        std::string chunk(65536, 'o');
        for (long long left = n; left > 0; left -= static_cast<long long>(chunk.size()))
            fwrite(chunk.data(), 1, static_cast<size_t>(std::min<long long>(left, chunk.size())), stdout);
        fflush(stdout);
        std::string echunk(65536, 'e');
        for (long long left = m; left > 0; left -= static_cast<long long>(echunk.size()))
            fwrite(echunk.data(), 1, static_cast<size_t>(std::min<long long>(left, echunk.size())), stderr);
        fflush(stderr);
        return 0;
    }
    if (mode == "hex") {
        std::string out;
        const std::string& h = a.at(1);
        // Two digits make one byte: "4f6b" gives "Ok". A single digit left at the end is ignored.
        for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        writeAll(stdout, out);
        return 0;
    }
    if (mode == "flood") {
        std::string chunk(65536, 'f');
        for (;;) {
            // Ends only when a write fails, for instance because the reader is gone; otherwise the
            // process has to be stopped from outside.
            if (fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 1;
        }
    }
    if (mode == "sleep") {
        sleepSeconds(std::atoi(a.at(1).c_str()));
        return 0;
    }
    if (mode == "tree") {
        // tree PIDFILE: a grandchild that shares the output handles.
        int64_t gc = spawnSelf({"sleep", "60"}, true);
        // Two numbers, this process first and the grandchild second, written once both exist.
        writeFileText(a.at(1), std::to_string(myPid()) + " " + std::to_string(gc) + "\n");
        sleepSeconds(60);
        return 0;
    }
    if (mode == "bg") {
        // bg PIDFILE hold|free: leaves a background process behind and exits.
        int64_t gc = spawnSelf({"sleep", "60"}, a.at(2) == "hold");
        writeFileText(a.at(1), std::to_string(gc) + "\n");
        return 0;
    }
#ifndef _WIN32
    if (mode == "escape" || mode == "stdinbg") {
        // A process that leaves the process group (its own session) and
        // keeps the output pipe (escape) or standard input (stdinbg) open.
        bool keepOut = mode == "escape";
        pid_t pid = fork();
        if (pid == 0) {
            // A new session brings a new process group, so a signal to the old group no longer
            // reaches this process.
            setsid();
            int nul = open("/dev/null", O_RDWR);
            if (!keepOut) {
                dup2(nul, 1);
                dup2(nul, 2);
            } else {
                dup2(nul, 0);
            }
            // Comes after setsid and the redirection, so a test that can read the id knows the
            // process has already left the group.
            writeFileText(a.at(1), std::to_string(getpid()) + "\n");
            sleepSeconds(30);
            _exit(0);
        }
        // In escape mode the parent stays as well, for longer than its child. With stdinbg it
        // returns at once and leaves only the background process.
        if (keepOut) sleepSeconds(60);
        return 0;
    }
#endif
    if (mode == "cat") {
        long long total = 0;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) total += static_cast<long long>(n);
        // Prints the number of bytes read, not the data, so large inputs can be checked with a
        // short output.
        writeAll(stdout, std::to_string(total));
        return 0;
    }
    if (mode == "env") {
#ifdef _WIN32
        wchar_t* block = GetEnvironmentStringsW();
        std::string out;
        // The block is a row of zero-terminated strings, closed by an empty one.
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            for (wchar_t* q = p; *q; ++q) out += static_cast<char>(*q < 128 ? *q : '?');
            out += '\n';
        }
        writeAll(stdout, out);
#else
        std::string out;
        for (char** e = environ; *e; ++e) out += std::string(*e) + "\n";
        writeAll(stdout, out);
#endif
        return 0;
    }
    if (mode == "pwd") {
#ifdef _WIN32
        wchar_t buf[4096];
        DWORD n = GetCurrentDirectoryW(4096, buf);
        std::string out;
        for (DWORD i = 0; i < n; ++i) out += static_cast<char>(buf[i]);
        writeAll(stdout, out);
#else
        char buf[4096];
        if (getcwd(buf, sizeof buf)) writeAll(stdout, buf);
#endif
        return 0;
    }
    return 2;
}

bool processAlive(int64_t pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    // A process handle becomes signalled when the process ends, so a timeout after zero
    // milliseconds means it is still running.
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
#else
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return false;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in brackets may itself contain brackets or spaces, so the last ')' counts. In "12
    // (a) b) S 1" the state is two characters after it: 'S'.
    size_t p = s.rfind(')');
    if (p == std::string::npos || p + 2 >= s.size()) return false;
    char state = s[p + 2];
    return state != 'Z' && state != 'X';
#endif
}

bool waitGone(int64_t pid, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (processAlive(pid)) {
        // The state is checked before the clock, so a process that has already ended gives true
        // even with ms 0.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void killProcess(int64_t pid) {
    // kill would take 0 as the caller's own process group and -1 as every process it may signal.
    if (pid <= 0) return;
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h) {
        TerminateProcess(h, 9);
        CloseHandle(h);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

std::vector<int64_t> readPids(const std::string& path, size_t n, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Each round reads the file again from the start. When time runs out the list may hold
        // fewer than n numbers, so callers have to check its size before using it.
        std::vector<int64_t> out;
        std::ifstream in(path);
        int64_t v;
        while (in >> v) out.push_back(v);
        if (out.size() >= n || std::chrono::steady_clock::now() > end) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string tempDir() {
    std::string out;
    wl::makeTempDir("wlcmdtest", out);
    return out;
}

void removeTree(const std::string& path) { wl::removeAll(path); }

}  // namespace wltest
