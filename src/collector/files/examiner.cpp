// Tested by tests/files/examiner_test.cpp.
#include "collector/files/examiner.h"

#include <algorithm>
#include <system_error>

#include "collector/pathsafety/nofollow.h"

namespace wl::files {

namespace {

// Below this many paths a source is examined on the collecting thread (the
// helpers would cost more to start than they save).
constexpr size_t kExamineAheadFrom = 48;
constexpr unsigned kMostExaminers = 4;

}  // namespace

unsigned examinerThreadsFor(int setting, size_t paths, unsigned processors) {
    if (setting >= 0) return static_cast<unsigned>(setting);
    if (paths < kExamineAheadFrom) return 0;
    // The collecting thread, the small entries' packer, the key deriver and
    // the digests of large files come first.
    if (processors < 6) return 0;
    return std::min(kMostExaminers, (processors - 2) / 2);
}

Examiner::Examiner(FileContext& ctx, std::string artifact, bool copy, std::vector<std::string> paths, unsigned threads,
                   int64_t maxSize)
    : ctx_(ctx),
      artifact_(std::move(artifact)),
      copy_(copy),
      maxSize_(maxSize),
      paths_(std::move(paths)),
      slots_(kAhead) {
    threads = static_cast<unsigned>(std::min<size_t>(threads, paths_.size()));
    try {
        threads_.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
        // The helpers that started go on; with none, take() examines.
    }
}

Examiner::~Examiner() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::shared_ptr<ExaminedAhead> Examiner::examine(size_t i) {
    auto e = std::make_shared<ExaminedAhead>(artifact_, copy_, paths_[i], SourceStat{});
    examineAhead(ctx_, *e, maxSize_);
    return e;
}

void Examiner::work() {
    // The folders of the way are kept open for this thread's examinations,
    // as the collecting thread keeps them for its own.
    pathsafety::JudgedFolderScope folders;
    for (;;) {
        size_t i;
        {
            std::unique_lock<std::mutex> lock(mu_);
            ++waiting_;
            room_.wait(lock, [this] { return stop_ || next_ >= paths_.size() || next_ < taken_ + kAhead; });
            --waiting_;
            if (stop_ || next_ >= paths_.size()) return;
            i = next_++;
        }
        Slot s;
        s.index = i;
        try {
            s.done = examine(i);
        } catch (...) {
            s.fault = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            slots_[i % kAhead] = std::move(s);
        }
        // Only the collecting thread waits for a slot.
        ready_.notify_one();
    }
}

std::shared_ptr<ExaminedAhead> Examiner::take(size_t i) {
    if (threads_.empty()) return examine(i);
    Slot s;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mu_);
        Slot& slot = slots_[i % kAhead];
        ready_.wait(lock, [&] { return slot.index == i && (slot.done || slot.fault); });
        s = std::move(slot);
        slot = Slot{};
        taken_ = i + 1;
        // Helpers that wait for room are woken once a quarter of it is
        // free, not for every path taken.
        wake = waiting_ > 0 && taken_ + kAhead - next_ >= kAhead / 4;
    }
    if (wake) room_.notify_all();
    if (s.fault) std::rethrow_exception(s.fault);
    return std::move(s.done);
}

}  // namespace wl::files
