// Console control events on Windows. Ctrl+C and Ctrl+Break are the
// interrupt; closing the console window, logoff and shutdown are the
// termination request. The handler runs on a thread of the system's; it
// delivers the event and tells the system it was handled.
// Tested by tests/e2e/wine_signal_test.py.
#include <windows.h>

#include <mutex>

#include "collect/signals.h"

namespace wl::signals {

namespace {

std::mutex g_mu;
std::function<void(const std::string&)> g_deliver;

BOOL WINAPI onConsoleEvent(DWORD type) {
    std::function<void(const std::string&)> deliver;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        deliver = g_deliver;
    }
    if (!deliver) return FALSE;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: deliver("interrupt"); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            deliver("terminated");
            // The system ends the process when the handler returns from
            // these events: give the run its chance to close the archive.
            Sleep(INFINITE);
            return TRUE;
        default: return FALSE;
    }
}

std::function<void()> subscribeWin(std::function<void(const std::string&)> deliver) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_deliver = std::move(deliver);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return [] {
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        std::lock_guard<std::mutex> lock(g_mu);
        g_deliver = nullptr;
    };
}

}  // namespace

std::function<std::function<void()>(std::function<void(const std::string&)>)> subscribe = subscribeWin;

}  // namespace wl::signals
