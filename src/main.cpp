// The program's entry: the simulated host (Linux) or the real machine
// (Windows), then one collection run.
// Tested by tests/commands/main.cpp.
#include <cstdio>

#include "collect/entry.h"
#include "collector/pathsafety/sysfs.h"
#include "platform/host.h"
#ifndef _WIN32
#include "platform/sim/simhost.h"
#endif

int main(int argc, char** argv) {
    wl::platform::setArgs(argc, argv);
#ifndef _WIN32
    wl::sim::Host h;
    if (wl::Error err = wl::sim::load(h)) {
        std::fprintf(stderr, "wrackline: %s\n", err.message().c_str());
        return 2;
    }
    wl::sim::setCurrent(std::move(h));
#endif
    wl::pathsafety::sysfs::useSystem();
    return wl::programMain();
}
