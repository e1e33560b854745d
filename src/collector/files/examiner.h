// The paths of a long FILE or DIRECTORY source examined ahead of their turn
// on helper threads: each path's information, the judgement of where its
// contents lie and whether it is a link, and for a copy the opened file, so
// that the collecting thread finds them ready when it gets there. Of a
// file's contents only a small file's (at most kReadAhead bytes) is read
// ahead, also of one whose copy the collecting thread then does not make (an
// earlier copy, a size cap; nothing over the per-file cap is opened); every
// decision that depends on
// the run so far (earlier copies, size caps, the records and the archive)
// stays with the collecting thread, which takes the paths in their order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/files/filecollect.h"

namespace wl::files {

// The helper threads for a source of `paths` paths: none for a short
// source or a machine with few processors (the archive's own threads use
// those), a few otherwise. `setting` is FileContext::examinerThreads.
unsigned examinerThreadsFor(int setting, size_t paths, unsigned processors);

class Examiner {
public:
    // How far the helpers go ahead of the collecting thread: examinations
    // (and open files) held at most.
    static constexpr size_t kAhead = 64;

    // Starts `threads` helpers over `paths`; maxSize: the source's per-file
    // cap (0 for none), above which nothing is opened ahead. Without a
    // thread, take() examines each path itself.
    Examiner(FileContext& ctx, std::string artifact, bool copy, std::vector<std::string> paths, unsigned threads,
             int64_t maxSize = 0);
    // Stops the helpers; what they examined and nobody took is closed.
    ~Examiner();
    Examiner(const Examiner&) = delete;
    Examiner& operator=(const Examiner&) = delete;

    // Path i's examination, taken in order (i = 0, 1, ...), each once.
    // Waits for it; a fault of its examination is thrown here.
    std::shared_ptr<ExaminedAhead> take(size_t i);

private:
    struct Slot {
        size_t index = 0;
        std::shared_ptr<ExaminedAhead> done;
        std::exception_ptr fault;
    };
    void work();
    std::shared_ptr<ExaminedAhead> examine(size_t i);

    FileContext& ctx_;
    const std::string artifact_;
    const bool copy_;
    const int64_t maxSize_;
    const std::vector<std::string> paths_;

    std::mutex mu_;
    std::condition_variable ready_;  // a slot was filled
    std::condition_variable room_;   // a slot was taken, or the helpers stop
    std::vector<Slot> slots_;        // path i in slots_[i % kAhead]
    size_t next_ = 0;                // the next path to examine
    size_t taken_ = 0;               // the paths taken so far
    unsigned waiting_ = 0;           // helpers waiting for room
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace wl::files
