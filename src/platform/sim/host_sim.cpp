// The run set-up operations on the simulated host.
// Tested by tests/sim/simhost_test.cpp and tests/collect/run_test.cpp.
#include <stdlib.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/osfile.h"
#include "platform/sim/simhost.h"

// Fills the table of run set-up calls: the administrator answer and a described host name come
// from the simulated host, the rest from the real process and machine. The simulated host is
// looked up at each call, not when the table is built.
extern char** environ;

namespace wl::platform {

HostCalls systemHost() {
    HostCalls calls;
    calls.hostName = [](std::string& out) -> Error {
        const std::string& h = sim::current().hostName;
        if (!h.empty()) {
            out = h;
            return {};
        }
        char buf[256];
        if (::gethostname(buf, sizeof buf) != 0) return lastSystemError();
        // gethostname may leave a truncated name without its terminator, so one is forced before
        // buf is read as a string.
        buf[sizeof buf - 1] = 0;
        out = buf;
        return {};
    };
    calls.getwd = [](std::string& out) -> Error {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return lastSystemError();
        out = buf;
        return {};
    };
    calls.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = ::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    calls.environment = []() {
        std::vector<std::string> out;
        for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    };
    calls.mkdirAll = [](const std::string& path, uint32_t perm) { return wl::mkdirAll(path, perm); };
    calls.now = [] { return std::chrono::system_clock::now(); };
    calls.executablePath = [](std::string& out) -> Error {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        // readlink adds no terminator and cuts silently, so a result filling all 4096 bytes may be
        // incomplete and is refused; the length n bounds the copy below.
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return wrap(lastSystemError(), "readlink /proc/self/exe");
        out.assign(buf, static_cast<size_t>(n));
        return {};
    };
    calls.openPhysicalDrive0 = []() -> Error {
        // No device is opened; the simulated administrator flag alone decides between success and
        // the permission error.
        if (sim::current().admin) return {};
        return pathError("open", "\\\\.\\PHYSICALDRIVE0", ErrPermission);
    };
    return calls;
}

// The range starts at argv[0], so the program name is kept as the first element.
void setArgs(int argc, char** argv) { commandLine().assign(argv, argv + argc); }

}  // namespace wl::platform
