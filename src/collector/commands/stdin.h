// Feeding a command its standard input through a pipe written by a thread
// of its own, and telling afterwards whether the command took all of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "common/errors.h"

namespace wl::commands {

// How long to wait for the feed after the command ended.
constexpr std::chrono::seconds stdinGrace{2};
// The input is written in pieces of at most this size.
constexpr size_t stdinWritePiece = 65536;

// "WL_STDIN_BYTES=" and the input's length in decimal.
std::string stdinEnv(const std::string& input);

// The feed of one command's standard input.
class StdinFeed {
public:
    // The feed's thread: writes data in pieces, then closes the write end.
    void write();
    // After the command ended: closes the collector's read end and waits up
    // to stdinGrace for the thread. Gives the bytes written and why not all
    // were (empty when all were).
    void finish(int64_t& written, std::string& reason);

    std::shared_ptr<const std::string> data;
    platform::OsHandle r = platform::kNoOsHandle;
    platform::OsHandle w = platform::kNoOsHandle;

private:
    std::mutex mu_;
    std::condition_variable doneCv_;
    bool done_ = false;
    int64_t written_ = 0;
    Error err_;
};

// Makes the pipe, hands its read end to the command and starts the feed's
// thread. The pipe exists before the command starts.
Error startStdin(platform::ProcessSpec& cmd, const std::string& input, std::shared_ptr<StdinFeed>& out);

}  // namespace wl::commands
