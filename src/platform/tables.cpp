// The tables of operations in force, one per facility. Each starts as this
// build's host (the Windows calls, or the simulated host on Linux) and is
// replaced only by tests, through platform::ScopedOverride.
// Tested by tests/collector/wiring_test.cpp.
#include "platform/cloud.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/nt.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sysfiles.h"
#include "platform/volumes.h"
#include "platform/wmi.h"
#include "platform/wow64.h"

namespace wl::platform {

CloudCalls& cloud() {
    static CloudCalls calls = systemCloud();
    return calls;
}

ConsoleCalls& console() {
    static ConsoleCalls calls = systemConsole();
    return calls;
}

HostCalls& host() {
    static HostCalls calls = systemHost();
    return calls;
}

NtCalls& nt() {
    static NtCalls calls = systemNt();
    return calls;
}

ProcessCalls& process() {
    static ProcessCalls calls = systemProcess();
    return calls;
}

SystemFileCalls& systemFiles() {
    static SystemFileCalls calls = systemSystemFiles();
    return calls;
}

ServiceCalls& services() {
    static ServiceCalls calls = systemServices();
    return calls;
}

VolumeCalls& volumes() {
    static VolumeCalls calls = systemVolumes();
    return calls;
}

WmiCalls& wmi() {
    static WmiCalls calls = systemWmi();
    return calls;
}

Wow64Calls& wow64() {
    static Wow64Calls calls = systemWow64();
    return calls;
}

}  // namespace wl::platform
