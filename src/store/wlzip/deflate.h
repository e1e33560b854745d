// Deflate compression of entry contents, spread over worker threads.
//
// The contents are cut into chunks of fixed size; each chunk is deflated on
// its own with the previous chunk's last 32 KiB as preset dictionary and
// ended with a sync flush (the last one with the final block), so that the
// pieces joined in order form one raw deflate stream. The cut depends only
// on the byte offsets, so the stream is the same however the contents were
// written and however many threads compressed it. An entry that fits one
// chunk is deflated on the calling thread.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace wl::wlzip {

constexpr int kDeflateLevel = 5;

class DeflatePipeline {
public:
    // Receives the compressed stream in order; may change the bytes (it
    // encrypts them in place).
    using Emit = std::function<Error(uint8_t* data, size_t n)>;

    // threads: worker threads for entries larger than one chunk (0: all
    // work on the calling thread).
    DeflatePipeline(int threads, size_t chunkSize = kDefaultChunk);
    ~DeflatePipeline();
    DeflatePipeline(const DeflatePipeline&) = delete;
    DeflatePipeline& operator=(const DeflatePipeline&) = delete;

    // Starts a new stream.
    void begin(Emit emit);
    // Takes plain bytes.
    Error write(const uint8_t* data, size_t n);
    // Ends the stream: everything is compressed and emitted. crc receives
    // the CRC-32 of the plain bytes.
    Error finish(uint32_t& crc);

    static constexpr size_t kDefaultChunk = 128 * 1024;
    static constexpr size_t kWindow = 32 * 1024;

private:
    struct Job {
        std::vector<uint8_t> in;
        size_t inLen = 0;
        std::vector<uint8_t> dict;
        size_t dictLen = 0;
        bool last = false;
        std::vector<uint8_t> out;
        size_t outLen = 0;
        uint32_t crc = 0;
        bool done = false;
        Error err;
    };

    static void compress(z_stream& zs, bool& ready, Job& job);
    std::unique_ptr<Job> takeJob();
    Error submit(bool last);
    Error emitOldest();
    void worker();
    void startWorkers();

    const int threads_;
    const size_t chunk_;
    Emit emit_;
    Error err_;
    uint32_t crc_ = 0;
    uint64_t total_ = 0;
    std::unique_ptr<Job> cur_;
    std::vector<uint8_t> prevTail_;  // the last kWindow bytes before cur_
    size_t prevTailLen_ = 0;
    std::vector<std::unique_ptr<Job>> free_;
    std::deque<Job*> inFlight_;               // in submission order
    std::deque<std::unique_ptr<Job>> owned_;  // owners of inFlight_
    // The calling thread's compressor.
    z_stream zs_{};
    bool zsReady_ = false;
    // Workers.
    std::mutex mu_;
    std::condition_variable work_, doneCv_;
    std::deque<Job*> queue_;
    bool stop_ = false;
    bool started_ = false;
    std::vector<std::thread> workers_;
};

// Deflates contents held whole on the calling thread: the same stream as
// DeflatePipeline gives for them with the same chunk size (the same cut,
// dictionaries and flushes). Keeps its compressor from one call to the
// next; one thread at a time.
class WholeDeflater {
public:
    WholeDeflater() = default;
    ~WholeDeflater();
    WholeDeflater(const WholeDeflater&) = delete;
    WholeDeflater& operator=(const WholeDeflater&) = delete;
    // out receives the stream from offset `at` on, outLen bytes; it grows
    // as needed.
    Error deflate(const uint8_t* data, size_t n, size_t chunk, std::vector<uint8_t>& out, size_t at, size_t& outLen);

private:
    z_stream zs_{};
    bool ready_ = false;
};

}  // namespace wl::wlzip
