// Small entries ahead: an entry that ends within one deflate chunk is
// deflated, encrypted and authenticated in one buffer, on a thread of its
// own while the caller goes on, and written in its place, in order, when
// the writer needs it; one that outgrows the chunk goes the streamed way.
// Tested by tests/wlzip/writer_test.cpp (the same archive with and without
// entries ahead, failures among them), tests/wlzip/interop_test.cpp (their
// order, read by 7-Zip and bsdtar) and tests/store/store_test.cpp.
#include "store/wlzip/writer.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "store/wlzip/writer_internal.h"

namespace wl::wlzip {

using namespace writer_detail;

bool Writer::aheadOn() const { return opt_.aheadThread > 0 && opt_.aheadBytes > 0 && state_ == State::Open; }

void Writer::stopAhead() {
    {
        std::lock_guard<std::mutex> lock(aheadMu_);
        aheadStop_ = true;
    }
    aheadWork_.notify_all();
    for (std::thread& t : aheadThreads_) t.join();
    aheadThreads_.clear();
}

// The entry's data as the streamed way writes it: salt and verifier, the
// encrypted deflate stream, the authentication code; made in one buffer.
void Writer::makeBody(WholeDeflater& d, Ahead& a, size_t chunk) {
    constexpr size_t head = kSaltSize + kVerifierSize;
    size_t packed = 0;
    a.err = d.deflate(reinterpret_cast<const uint8_t*>(a.plain.data()), a.plain.size(), chunk, a.body, head, packed);
    if (!a.err) {
        WinzipCTR ctr;
        a.err = ctr.init(a.keys.enc);
        if (!a.err) {
            if (a.body.size() < head + packed + kMacSize) a.body.resize(head + packed + kMacSize);
            uint8_t* p = a.body.data();
            std::memcpy(p, a.keys.salt, kSaltSize);
            std::memcpy(p + kSaltSize, a.keys.verifier, kVerifierSize);
            ctr.xorStream(p + head, p + head, packed);
            HmacSha1 mac;
            mac.init(HmacSha1Key(std::string_view(reinterpret_cast<const char*>(a.keys.auth), kAESKeySize)));
            mac.update(p + head, packed);
            uint8_t code[kSha1Size];
            mac.final(code);
            std::memcpy(p + head + packed, code, kMacSize);
            a.bodyLen = head + packed + kMacSize;
        }
    }
    // The contents and keys are no longer needed.
    wipeBytes(&a.keys, sizeof a.keys);
    std::string().swap(a.plain);
}

void Writer::aheadWorker() {
    WholeDeflater d;
    for (;;) {
        // Polled before sleeping: an entry that comes meanwhile needs no
        // wake-up.
        aheadPolling_++;
        pollFor(opt_.aheadPollMicros, [this] { return aheadQueued_.load() != 0 || aheadStop_.load(); });
        aheadPolling_--;
        Ahead* a;
        {
            std::unique_lock<std::mutex> lock(aheadMu_);
            aheadWork_.wait(lock, [this] { return aheadStop_ || !aheadQueue_.empty(); });
            if (aheadStop_) break;
            a = aheadQueue_.front();
            aheadQueue_.pop_front();
            aheadQueued_.store(aheadQueue_.size(), std::memory_order_release);
        }
        makeBody(d, *a, opt_.chunkSize);
        {
            std::lock_guard<std::mutex> lock(aheadMu_);
            a->done = true;
        }
        aheadDone_.notify_all();
    }
}

// Ends the open small entry: it goes to the ahead thread (made here when
// the caller waits for it anyway, or when no thread could be started) and
// waits in line to be written.
void Writer::submitOpen(bool here) {
    std::unique_ptr<Ahead> a = std::move(open_);
    current_ = nullptr;
    a->e.sink->closed = true;
    a->e.h.UncompressedSize64 = a->plain.size();
    a->held = a->plain.size() + a->local.size() + sizeof(Ahead) + 2 * a->e.h.Name.size() + a->e.h.Extra.size();
    aheadHeld_ += a->held;
    aheadDir_ += dirRecordSize(a->e.h);
    Ahead* raw = a.get();
    aheadNames_.insert(std::string_view(raw->e.h.Name));
    ahead_.push_back(std::move(a));
    if (!aheadStarted_ && !here) {
        aheadStarted_ = true;
        try {
            for (int t = 0; t < opt_.aheadThread; ++t) aheadThreads_.emplace_back([this] { aheadWorker(); });
        } catch (const std::exception&) {
            // The threads that started make the entries.
        }
    }
    if (here || aheadThreads_.empty()) {
        makeBody(ownDeflater_, *raw, opt_.chunkSize);
        std::lock_guard<std::mutex> lock(aheadMu_);
        raw->done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(aheadMu_);
        aheadQueue_.push_back(raw);
        aheadQueued_.store(aheadQueue_.size());
    }
    // A thread that stops polling after this looks at the queue under the
    // lock before it sleeps, so the entry is never left waiting.
    if (aheadPolling_.load() == 0) aheadWork_.notify_one();
}

// Writes the entries ahead in order: all of them (waiting for each), or
// those already made and as many more as bring the bytes held under the
// limit; with a ticket, all up to the entry that holds it. Returns the
// outcome of the last one written.
Error Writer::writeAhead(bool all, uint64_t through) {
    if (through != 0) all = true;
    while (!ahead_.empty()) {
        Ahead* a = ahead_.front().get();
        bool here = false;
        {
            std::unique_lock<std::mutex> lock(aheadMu_);
            if (!a->done && !all && aheadHeld_ <= opt_.aheadBytes) break;
            if (!a->done && !aheadQueue_.empty() && aheadQueue_.front() == a) {
                // Not begun: made here rather than waiting for the thread.
                aheadQueue_.pop_front();
                aheadQueued_.store(aheadQueue_.size(), std::memory_order_release);
                here = true;
            } else if (!a->done) {
                if (opt_.aheadPollMicros > 0) {
                    // Begun: it is ready within the time of one small
                    // entry, sooner than a sleep and a wake-up would take.
                    lock.unlock();
                    pollFor(opt_.aheadPollMicros, [a] { return a->done.load(); });
                    lock.lock();
                }
                aheadDone_.wait(lock, [a] { return a->done.load(); });
            }
        }
        if (here) makeBody(ownDeflater_, *a, opt_.chunkSize);
        std::unique_ptr<Ahead> owner = std::move(ahead_.front());
        ahead_.pop_front();
        aheadHeld_ -= owner->held;
        aheadDir_ -= dirRecordSize(owner->e.h);
        aheadNames_.erase(aheadNames_.find(std::string_view(owner->e.h.Name)));
        aheadLast_ = writeOneAhead(*owner);
        if (owner->ticket != 0) answers_[owner->ticket] = Answer{aheadLast_, owner->refused};
        if (through != 0 && owner->ticket == through) break;
    }
    return aheadLast_;
}

void Writer::forgetTicket(uint64_t ticket) {
    if (answers_.erase(ticket) > 0) return;
    for (auto& a : ahead_)
        if (a->ticket == ticket) a->ticket = 0;
}

uint64_t Writer::EndTicket() {
    uint64_t t = ++lastTicket_;
    if (open_) {
        open_->ticket = t;
        submitOpen(false);
        writeAhead(false);
    } else {
        answers_[t] = endCurrent();
    }
    return t;
}

Writer::Answer Writer::takeAnswer(uint64_t ticket) {
    auto it = answers_.find(ticket);
    if (it == answers_.end()) return {};  // taken before, or given by no entry
    Answer a = std::move(it->second);
    answers_.erase(it);
    return a;
}

Writer::Answer Writer::FinishTicket(uint64_t ticket) {
    if (answers_.find(ticket) == answers_.end()) writeAhead(true, ticket);
    return takeAnswer(ticket);
}

// An entry whose answer is taken later: a small one waits in line like a
// record, and its outcome is kept when it is written; any other is
// finished at once.
void Writer::EndAwaited() {
    if (!awaitTicket_) awaitTicket_ = EndTicket();
}

Error Writer::FinishEnded() {
    if (!awaitTicket_) return finishCurrent();
    // The entries before it and the entry itself; the open entry, if one
    // was created since, stays open.
    uint64_t t = awaitTicket_;
    awaitTicket_ = 0;
    return FinishTicket(t).err;
}

// Writes one entry ahead where the archive now ends: local header, data,
// descriptor. A failure drops it as the streamed way would.
Error Writer::writeOneAhead(Ahead& a) {
    FileHeader& h = a.e.h;
    auto drop = [&](Error err) {
        dirNeed_ -= dirRecordSize(h);
        a.e.sink->dropped = true;
        dropped_.push_back(std::move(a.e.sink));
        return err;
    };
    // No more entries once the end is taken or lost; none that was to be
    // refused after a failure before its turn.
    if (a.refusable && failed_) {
        a.refused = true;
        return drop(failed_);
    }
    if (state_ == State::Final || state_ == State::Lost) return drop(failed_);
    uint64_t offset = uint64_t(count_);
    // The directory records of the entries behind it are not yet needed:
    // the room left is judged as if they had not been made.
    uint64_t behind = aheadDir_ + (open_ ? dirRecordSize(open_->e.h) : 0);
    dirNeed_ -= behind;
    auto put = [&] {
        landing_ = true;
        entryFailed_ = false;
        Error err = write(a.local);
        if (!err) err = write(std::string_view(reinterpret_cast<const char*>(a.body.data()), a.bodyLen));
        if (!err) {
            err = write(sealedDescriptor(h, a.bodyLen, h.UncompressedSize64));
            if (!err) err = flush();
        }
        landing_ = false;
        return err;
    };
    bool wasOpen = state_ == State::Open;
    Error err = a.err;
    if (!err) err = put();
    if (err && !a.err && wasOpen && state_ == State::Margin && !a.refusable && retriedInMargin(h.UncompressedSize64)) {
        // The disk failed at this entry: a record (any entry but a copied
        // file's, which its record reports lost) goes into the margin that
        // was set aside, as the entries after it do; else its file's entry
        // would stay without it.
        entryFailed_ = false;
        if (!put()) {
            err = Error();
            offset = safeEnd_;
        }
    }
    dirNeed_ += behind;
    if (err) {
        // A failure that was no write (the compressor's) drops the entry too.
        if (!entryFailed_ && state_ != State::Lost) err = fail(err);
        entryFailed_ = false;
        return drop(err);
    }
    safeEnd_ = uint64_t(count_);
    a.e.offset = offset;
    entries_.push_back(std::move(a.e));
    names_.try_emplace(std::string_view(entries_.back().h.Name), entries_.size() - 1);
    return {};
}

// The open small entry outgrows the limit of entries ahead: the entries ahead are written,
// then its header, and its contents go the streamed way.
Error Writer::startStreaming() {
    writeAhead(true);
    std::unique_ptr<Ahead> a = std::move(open_);
    entries_.push_back(std::move(a->e));
    Entry& e = entries_.back();
    current_ = &e;
    names_.try_emplace(std::string_view(e.h.Name), entries_.size() - 1);
    if (state_ == State::Final || state_ == State::Lost || (a->refusable && failed_)) {
        refusedStreamed_ = a->refusable && failed_;
        currentRefusable_ = a->refusable;
        entryFailed_ = true;
        return failed_;
    }
    e.offset = uint64_t(count_);
    currentRefusable_ = a->refusable;
    if (Error err = write(a->local)) return err;
    dataStart_ = uint64_t(count_);
    std::unique_ptr<AESWriter> aes;
    Error err = AESWriter::open(countSink_, a->keys, aes);
    if (err) {
        if (!entryFailed_) fail(err);
        return err;
    }
    aes_ = std::move(aes);
    // The entries before it and its header go to disk as it begins: an
    // archive cut while a long entry streams keeps every finished entry,
    // however many chunks the compressor holds in flight.
    if (Error err = flush()) return err;
    if (!deflate_) deflate_ = std::make_unique<DeflatePipeline>(opt_.deflateThreads, opt_.chunkSize);
    deflate_->begin([this](uint8_t* data, size_t n) { return aes_->writeInPlace(data, n); });
    plainCount_ = a->plain.size();
    return deflate_->write(reinterpret_cast<const uint8_t*>(a->plain.data()), a->plain.size());
}

}  // namespace wl::wlzip
