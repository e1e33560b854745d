// Tested by tests/commands/stdin_test.cpp.
#include "collector/commands/stdin.h"


#include "collector/commands/command.h"
#include "common/format.h"
#include "platform/thread.h"

namespace wl::commands {

// Writes a command's standard input into a pipe from a detached thread, so that a command that
// does not read cannot hold up the collector beyond a short grace. startStdin makes the pipe and
// starts the thread, and finish collects the result after the command has ended. Both sides share
// the feed, which therefore outlives whichever of them is done first.
std::string stdinEnv(const std::string& input) { return "WL_STDIN_BYTES=" + std::to_string(input.size()); }

void StdinFeed::write() {
    Error err;
    const std::string& d = *data;
    size_t off = 0;
    while (off < d.size()) {
        size_t n = std::min(stdinWritePiece, d.size() - off);
        size_t done = 0;
        Error e = platform::process().writeHandle(w, d.data() + off, n, done);
        {
            std::lock_guard<std::mutex> lock(mu_);
            written_ += static_cast<int64_t>(done);
        }
        off += done;
        if (e) {
            err = e;
            break;
        }
    }
    Error closeErr = platform::process().closeHandle(w);
    std::lock_guard<std::mutex> lock(mu_);
    err_ = err ? err : closeErr;
    done_ = true;
    doneCv_.notify_all();
}

void StdinFeed::finish(int64_t& written, std::string& reason) {
    // Closed before waiting: once no reader is left, a blocked write fails and the thread can end.
    if (r != platform::kNoOsHandle) {
        platform::process().closeHandle(r);
        r = platform::kNoOsHandle;
    }
    std::unique_lock<std::mutex> lock(mu_);
    written = written_;
    reason.clear();
    if (!doneCv_.wait_for(lock, stdinGrace, [&] { return done_; })) {
        // Read again because the wait released the lock and the thread may have written more.
        written = written_;
        reason =
            sprintf("still blocked %s after the command ended (a child process holds the pipe and does not read it)",
                    durationString(stdinGrace));
        return;
    }
    written = written_;
    // With all bytes written the reason stays empty, even if closing the write end failed.
    if (written_ == static_cast<int64_t>(data->size())) return;
    reason = err_ ? err_.message() : "the pipe was closed";
}

Error startStdin(platform::ProcessSpec& cmd, const std::string& input, std::shared_ptr<StdinFeed>& out) {
    auto feed = std::make_shared<StdinFeed>();
    feed->data = std::make_shared<const std::string>(input);
    if (Error err = platform::process().makePipe(feed->r, feed->w)) return err;
    cmd.stdinRead = feed->r;
    platform::startDetached([feed] { feed->write(); });
    out = feed;
    return {};
}

}  // namespace wl::commands
