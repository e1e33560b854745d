// Tested by tests/wlzip/writer_test.cpp and tests/wlzip/interop_test.cpp.
#include "store/wlzip/deflate.h"

#include <cstring>

#include "common/format.h"

namespace wl::wlzip {

// Cuts a byte stream into chunks, deflates them on worker threads or the calling thread, and emits
// the results in order as one raw deflate stream. The caller runs begin, any number of writes,
// then finish; full chunks go through submit, which queues them for worker, and emitOldest waits
// for the oldest job, combines its CRC and passes its output on. Only the calling thread touches
// emit_, crc_ and the dictionary window, while mu_ guards the queue and the done flags.
// WholeDeflater builds the same stream from one buffer without threads. Chunks are at least 32
// KiB, so each full one supplies a whole dictionary.
DeflatePipeline::DeflatePipeline(int threads, size_t chunkSize)
    : threads_(threads < 0 ? 0 : threads), chunk_(chunkSize < kWindow ? kWindow : chunkSize) {
    prevTail_.resize(kWindow);
}

DeflatePipeline::~DeflatePipeline() {
    // Let the jobs that workers hold finish before their memory goes.
    {
        std::unique_lock<std::mutex> lock(mu_);
        // The queued jobs point into memory held by owned_, so it must outlive them; this also
        // covers a stream dropped before finish.
        doneCv_.wait(lock, [this] {
            for (Job* j : inFlight_)
                if (!j->done) return false;
            return true;
        });
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
    if (zsReady_) deflateEnd(&zs_);
}

void DeflatePipeline::begin(Emit emit) {
    emit_ = std::move(emit);
    err_ = Error();
    crc_ = 0;
    total_ = 0;
    prevTailLen_ = 0;
}

std::unique_ptr<DeflatePipeline::Job> DeflatePipeline::takeJob() {
    std::unique_ptr<Job> j;
    if (!free_.empty()) {
        j = std::move(free_.back());
        free_.pop_back();
    } else {
        j = std::make_unique<Job>();
    }
    // A recycled job keeps its buffers, so lengths and flags are reset here and the vectors' sizes
    // say nothing about their contents.
    j->inLen = j->dictLen = j->outLen = 0;
    j->last = j->done = false;
    j->err = Error();
    if (j->in.size() < chunk_) j->in.resize(chunk_);
    return j;
}

void DeflatePipeline::compress(z_stream& zs, bool& ready, Job& job) {
    if (!ready) {
        std::memset(&zs, 0, sizeof zs);
        // Negative window bits select raw deflate with a 32 KiB window, without zlib header or
        // trailer.
        if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            job.err = newError("zip: deflate: out of memory");
            return;
        }
        ready = true;
    } else {
        // A reset keeps the allocated state but drops the history, so the dictionary has to be set
        // again for each job.
        deflateReset(&zs);
    }
    if (job.dictLen > 0) deflateSetDictionary(&zs, job.dict.data(), uInt(job.dictLen));
    job.crc = uint32_t(crc32(0, job.in.data(), uInt(job.inLen)));
    size_t bound = deflateBound(&zs, uLong(job.inLen)) + 16;
    if (job.out.size() < bound) job.out.resize(bound);
    zs.next_in = job.in.data();
    zs.avail_in = uInt(job.inLen);
    job.outLen = 0;
    int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (job.outLen == job.out.size()) job.out.resize(job.out.size() * 2);
        zs.next_out = job.out.data() + job.outLen;
        zs.avail_out = uInt(job.out.size() - job.outLen);
        int ret = deflate(&zs, flush);
        job.outLen = job.out.size() - zs.avail_out;
        if (ret == Z_STREAM_ERROR) {
            job.err = newError("zip: deflate: stream error");
            break;
        }
        // A sync flush is complete once deflate leaves output space unused; a full buffer may mean
        // more is pending, so the loop doubles it and calls again. The last chunk ends only at
        // Z_STREAM_END.
        if (job.last ? ret == Z_STREAM_END : zs.avail_out != 0) break;
    }
}

void DeflatePipeline::startWorkers() {
    if (started_) return;
    started_ = true;
    for (int i = 0; i < threads_; i++) {
        try {
            workers_.emplace_back([this] { worker(); });
        } catch (const std::exception&) {
            // The threads already started carry the work; with none, submit compresses by itself.
            break;
        }
    }
}

void DeflatePipeline::worker() {
    z_stream zs{};
    bool ready = false;
    for (;;) {
        Job* job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Tested instead of stop_, so that jobs still queued at shutdown are worked off first.
            if (queue_.empty()) break;
            job = queue_.front();
            queue_.pop_front();
        }
        compress(zs, ready, *job);
        {
            std::lock_guard<std::mutex> lock(mu_);
            job->done = true;
        }
        doneCv_.notify_all();
    }
    if (ready) deflateEnd(&zs);
}

Error DeflatePipeline::write(const uint8_t* data, size_t n) {
    if (err_) return err_;
    while (n > 0) {
        if (!cur_) cur_ = takeJob();
        size_t take = chunk_ - cur_->inLen < n ? chunk_ - cur_->inLen : n;
        std::memcpy(cur_->in.data() + cur_->inLen, data, take);
        cur_->inLen += take;
        data += take;
        n -= take;
        // A full chunk is submitted at once, before it is known whether more follows. Contents of
        // exactly 128 KiB with the default size thus give one full chunk and then an empty last
        // one from finish.
        if (cur_->inLen == chunk_) {
            if (Error err = submit(false)) return err;
        }
    }
    return {};
}

Error DeflatePipeline::submit(bool last) {
    if (!cur_) cur_ = takeJob();
    std::unique_ptr<Job> job = std::move(cur_);
    job->last = last;
    // Dictionary: the window before this chunk; then the window before the
    // next one.
    job->dict.resize(kWindow);
    std::memcpy(job->dict.data(), prevTail_.data(), prevTailLen_);
    job->dictLen = prevTailLen_;
    // The window for the next chunk is the tail of this one if it is long enough, otherwise old
    // tail and new bytes joined. With 32768 bytes kept and 1000 new ones, the newest 31768 old
    // bytes move to the front and the 1000 follow.
    if (job->inLen >= kWindow) {
        std::memcpy(prevTail_.data(), job->in.data() + job->inLen - kWindow, kWindow);
        prevTailLen_ = kWindow;
    } else if (job->inLen > 0) {
        size_t keep = prevTailLen_ + job->inLen > kWindow ? kWindow - job->inLen : prevTailLen_;
        std::memmove(prevTail_.data(), prevTail_.data() + prevTailLen_ - keep, keep);
        std::memcpy(prevTail_.data() + keep, job->in.data(), job->inLen);
        prevTailLen_ = keep + job->inLen;
    }
    total_ += job->inLen;
    Job* raw = job.get();
    owned_.push_back(std::move(job));
    // A last chunk with nothing in flight has no other work to overlap with, so handing it to a
    // thread would gain nothing.
    if (threads_ == 0 || (last && inFlight_.empty())) {
        compress(zs_, zsReady_, *raw);
        std::lock_guard<std::mutex> lock(mu_);
        raw->done = true;
        inFlight_.push_back(raw);
    } else {
        startWorkers();
        std::lock_guard<std::mutex> lock(mu_);
        inFlight_.push_back(raw);
        if (workers_.empty()) {
            // No thread could be started: compress here.
            compress(zs_, zsReady_, *raw);
            raw->done = true;
        } else {
            queue_.push_back(raw);
        }
    }
    work_.notify_one();
    // One job beyond the workers' own waits its turn, so that no worker
    // idles while the oldest is emitted.
    size_t maxInFlight = size_t(threads_ + 1);
    // With 4 threads the sixth job makes the caller wait for the oldest, which bounds the memory
    // in use. On the last chunk everything is drained, even after an error, and the first error is
    // the one kept.
    while (!inFlight_.empty() && (last || inFlight_.size() > maxInFlight)) {
        Error err = emitOldest();
        if (err && !err_) err_ = err;
    }
    return err_;
}

Error DeflatePipeline::emitOldest() {
    Job* job;
    {
        std::unique_lock<std::mutex> lock(mu_);
        job = inFlight_.front();
        // Jobs may finish in any order; waiting for the front one keeps the output in submission
        // order.
        doneCv_.wait(lock, [job] { return job->done; });
        inFlight_.pop_front();
    }
    std::unique_ptr<Job> owner = std::move(owned_.front());
    owned_.pop_front();
    Error err = job->err;
    if (!err && !err_) {
        // Joins the CRCs of separately summed chunks as if the bytes had been read in one run; an
        // empty last chunk leaves the value unchanged.
        crc_ = uint32_t(crc32_combine(crc_, job->crc, z_off_t(job->inLen)));
        err = emit_(job->out.data(), job->outLen);
    }
    // The job is recycled on failure too; after an earlier error its output is skipped.
    free_.push_back(std::move(owner));
    return err;
}

Error DeflatePipeline::finish(uint32_t& crc) {
    Error err = submit(true);
    // Read after submit has drained the jobs; on an error it does not cover all the contents.
    crc = crc_;
    return err;
}

WholeDeflater::~WholeDeflater() {
    if (ready_) deflateEnd(&zs_);
}

Error WholeDeflater::deflate(const uint8_t* data, size_t n, size_t chunk, std::vector<uint8_t>& out, size_t at,
                             size_t& outLen) {
    outLen = 0;
    if (chunk < DeflatePipeline::kWindow) chunk = DeflatePipeline::kWindow;
    if (!ready_) {
        std::memset(&zs_, 0, sizeof zs_);
        if (deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return newError("zip: deflate: out of memory");
        ready_ = true;
    }
    // Room for the bound and a little more (the caller's trailer); a sync
    // flush adds a few bytes a chunk.
    size_t bound = at + deflateBound(&zs_, uLong(n)) + 6 * (n / chunk) + 32;
    if (out.size() < bound) out.resize(bound);
    // The pipeline's cut: every full chunk ends with a sync flush, the rest
    // (maybe nothing) with the final block; each chunk after the first has
    // the 32 KiB before it as preset dictionary.
    for (size_t off = 0;; off += chunk) {
        size_t len = n - off < chunk ? n - off : chunk;
        // A chunk is last only when it is short, as in the pipeline: 262144 bytes cut at 131072
        // give two full chunks and an empty third, and empty contents give one empty last chunk.
        bool last = len < chunk;
        deflateReset(&zs_);
        if (off > 0) deflateSetDictionary(&zs_, data + off - DeflatePipeline::kWindow, uInt(DeflatePipeline::kWindow));
        zs_.next_in = const_cast<uint8_t*>(data + off);
        zs_.avail_in = uInt(len);
        for (;;) {
            if (at + outLen == out.size()) out.resize(out.size() * 2);
            // The pointer is computed anew each round because the resize may have moved the
            // buffer. Bytes before at are left alone.
            zs_.next_out = out.data() + at + outLen;
            zs_.avail_out = uInt(out.size() - at - outLen);
            int ret = ::deflate(&zs_, last ? Z_FINISH : Z_SYNC_FLUSH);
            outLen = out.size() - at - zs_.avail_out;
            if (ret == Z_STREAM_ERROR) return newError("zip: deflate: stream error");
            if (last ? ret == Z_STREAM_END : zs_.avail_out != 0) break;
        }
        if (last) return {};
    }
}

}  // namespace wl::wlzip
