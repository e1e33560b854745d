// Signals on Linux: SIGINT is the interrupt, SIGTERM the termination
// request, and SIGHUP (the terminal or session went away) counts as one too,
// so that a lost terminal ends the run in order instead of killing it. The handler only writes the signal number into a
// pipe; a thread reads it and delivers the signal's name.
// Tested by tests/collect/signals_test.cpp.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "collect/signals.h"
#include "platform/thread.h"

namespace wl::signals {

namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

std::function<void()> subscribePosix(std::function<void(const std::string&)> deliver) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return [] {};
    g_pipe[0] = p[0];
    g_pipe[1] = p[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction oldInt {
    }, oldTerm{}, oldHup{};
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);
    int readEnd = p[0];
    platform::startDetached([readEnd, deliver] {
        unsigned char b;
        for (;;) {
            ssize_t n = ::read(readEnd, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == 0) break;
            deliver(b == SIGINT ? "interrupt" : "terminated");
        }
        ::close(readEnd);
    });
    return [oldInt, oldTerm, oldHup, writeEnd = p[1]] {
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGHUP, &oldHup, nullptr);
        unsigned char stop = 0;
        [[maybe_unused]] ssize_t n = ::write(writeEnd, &stop, 1);
        ::close(writeEnd);
    };
}

}  // namespace

std::function<std::function<void()>(std::function<void(const std::string&)>)> subscribe = subscribePosix;

}  // namespace wl::signals
