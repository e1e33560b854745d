// An append-only zip writer whose every entry is deflated and encrypted with
// WinZip AES (AE-2, AES-256).
//
// Entries are streamed: sizes follow each entry's data in a 24-byte Zip64
// data descriptor (every local header carries a Zip64 field with zero sizes,
// as the entry might reach 4 GiB), and the central directory is written
// once, at Close. Zip64 records appear in the directory when an entry, an
// offset, the directory or the entry count outgrows the classic fields. An
// entry can be read back (decrypted, authenticated, inflated) while the
// archive is still being written.
//
// A full disk: the first failed write of the file poisons the writer. The
// file is cut back to the end of the last finished entry (the failed one is
// dropped) and the space that the writer kept set aside along the run (the
// directory's size plus a margin, ArchiveFile::reserve) is given back. From
// then on only entries that fit that margin are accepted; Close writes the
// directory of the finished entries and reports the failure.
//
// Small entries ahead: an entry shorter than WriterOptions::aheadEntryLimit
// that is not finished by Finish (a record, ended by the next Create) is deflated,
// encrypted and authenticated on a thread of its own while the caller goes
// on; it is written in its place, in order, by the caller's thread at the
// next call that needs it: Finish, Exists, Read, Close, an entry that
// outgrows that limit and is streamed, or when the entries waiting pass
// WriterOptions::aheadBytes. Finish waits for every entry before the one it
// ends, so its answer is the entry's own, as if nothing waited; the bytes
// of the archive are the same. Failure shows a failure once the entry that
// met it was written. A copied file's entry whose answer the caller needs
// can go ahead too: EndAwaited sends it, FinishEnded gives its answer once
// it is written.
//
// One thread at a time uses a writer and the sinks it hands out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/io.h"
#include "store/wlzip/aes.h"
#include "store/wlzip/deflate.h"

namespace wl {
class OSFile;
}

namespace wl::wlzip {

extern const Error errWriteClosed;        // "zip: write to closed file"
extern const Error errFileClosedTwice;    // "zip: file closed twice"
extern const Error errWriterClosedTwice;  // "zip: writer closed twice"
extern const Error errExistsClosed;       // "zip: exists from closed archive"
extern const Error errReadClosed;         // "zip: read from closed archive"
extern const Error errCreateClosed;       // "zip: create in closed archive"
extern const Error errNotFound;           // "zip: file not found"
extern const Error errFormat;             // "zip: not a valid zip file"
extern const Error errChecksum;           // "zip: checksum error"

// What the writer needs of the archive file. The writer never closes it.
class ArchiveFile {
public:
    virtual ~ArchiveFile() = default;
    virtual Error write(std::string_view data) = 0;
    // Reads at an offset; the position of writes stays where it was.
    virtual Error readAt(void* buf, size_t n, uint64_t offset, size_t& got) = 0;
    // Flushes to stable storage.
    virtual Error sync() = 0;
    // Cuts the file to size bytes; the next write lands there.
    virtual Error truncate(uint64_t size);
    // Sets at least `bytes` of disk space aside (beside the archive) so that
    // a later release() gives it back; called with growing sizes. Files
    // that cannot set space aside accept every call.
    virtual Error reserve(uint64_t bytes);
    // Gives the space set aside back.
    virtual void release() {}
};

// The program's own file as an archive file.
class OSArchiveFile : public ArchiveFile {
public:
    explicit OSArchiveFile(OSFile& f);
    ~OSArchiveFile() override;
    Error write(std::string_view data) override;
    Error readAt(void* buf, size_t n, uint64_t offset, size_t& got) override;
    Error sync() override;
    Error truncate(uint64_t size) override;
    // The space is held by "<archive>.reserve", a file that is gone once
    // released or once the program ends in any way.
    Error reserve(uint64_t bytes) override;
    void release() override;

private:
    OSFile& f_;
    std::unique_ptr<OSFile> reserve_;
    uint64_t reserved_ = 0;
};

struct FileHeader {
    std::string Name;
    uint16_t CreatorVersion = 0;
    uint16_t ReaderVersion = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t ModifiedTime = 0;
    uint16_t ModifiedDate = 0;
    uint32_t CRC32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint64_t CompressedSize64 = 0;
    uint64_t UncompressedSize64 = 0;
    std::string Extra;
    uint32_t ExternalAttrs = 0;
    std::string Comment;
};

// Sets the MS-DOS time fields (UTC, clamped to 1980-01-01 00:00:00 ..
// 2107-12-31 23:59:58) and, when the time in whole seconds fits an unsigned
// 32-bit Unix time, appends the extended timestamp field. modTime is in
// Unix nanoseconds; 0 means now.
void setModified(FileHeader& h, int64_t modTime);

constexpr uint32_t kMaxName = 65535;
constexpr uint32_t kMaxExtra = 65535 - 28;  // room kept for a Zip64 field
constexpr uint32_t kMaxComment = 65535;

constexpr int kMostDeflateThreads = 10;

struct WriterOptions {
    // Worker threads for deflating large entries; -1: one per processor, at
    // most kMostDeflateThreads.
    int deflateThreads = -1;
    // Entry keys derived ahead of need; 0: none. The threads are woken when
    // half are taken: 32 are about half a millisecond of small files, longer
    // than a batch takes.
    int keysAhead = 64;
    // Threads deriving them; -1: one on two processors, more (up to three)
    // when more processors are there, since two entries a file each cost
    // 1000 PBKDF2 iterations.
    int keyThreads = -1;
    size_t chunkSize = DeflatePipeline::kDefaultChunk;
    // Threads that deflate and encrypt small entries ahead of their
    // writing (each entry on one of them, written in order): 0 off, -1 one
    // when there is more than one processor, two from eight processors.
    int aheadThread = -1;
    // How long the ahead thread polls for the next entry before it sleeps,
    // in microseconds; -1: 200 where there are four processors or more, else
    // none. Waking a sleeping thread costs the caller a system call for every
    // entry; entries come every few dozen microseconds while files are copied.
    int aheadPollMicros = -1;
    // The most bytes that small entries ahead may hold (their contents,
    // headers and bookkeeping); past it the caller writes the oldest.
    size_t aheadBytes = 2u << 20;
    // Entries shorter than this are held whole and deflated ahead (cut into
    // chunks as the pipeline cuts them, so the stream is the same); longer
    // ones are streamed through the deflate pipeline as they are written.
    size_t aheadEntryLimit = 256u << 10;
};

class Writer {
public:
    explicit Writer(ArchiveFile& file, WriterOptions opt = {});
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Create with the current time.
    Error Create(const std::string& name, wl::Writer*& sink);
    // refuseAfterFailure: the entry is refused, as an entry created after a
    // failure would be, when the archive fails before its turn to be
    // written (an entry created while others still wait ahead).
    Error CreateModified(const std::string& name, int64_t modTime, wl::Writer*& sink, bool refuseAfterFailure = false);
    // Finishes the open entry and opens a new one. The sink stays valid for
    // the writer's life; once its entry is finished it refuses writes.
    // Refused after Close: an entry there would follow the directory.
    Error CreateHeader(const FileHeader& fh, wl::Writer*& sink, bool refuseAfterFailure = false);
    // Finishes the open entry, if any; a failure means that the entry is
    // not in the archive.
    Error Finish();
    // Ends the open entry, if any, without waiting for a small one to be
    // written: it goes ahead, and a failure to write it shows in Failure
    // (and to the next Finish of a streamed entry as the archive's
    // failure). A larger entry is finished as by Finish.
    Error EndEntry();
    // Ends the open entry as EndEntry does, and keeps its answer for
    // FinishEnded: a small entry is deflated and encrypted ahead while the
    // caller does other work. A second call before FinishEnded does nothing;
    // the answer is kept until the next entry is created.
    void EndAwaited();
    // The answer to the entry ended by EndAwaited, once it and every entry
    // before it are written: the answer Finish would have given at the time
    // it was ended (the same bytes on disk, the same failure). Without
    // EndAwaited, as Finish.
    Error FinishEnded();
    // Ends the open entry as EndAwaited does and gives a ticket for its
    // answer, which the caller may take after creating other entries: the
    // entries between are written after it. A streamed entry is finished
    // now and its answer kept; with no open entry the answer is Finish's.
    uint64_t EndTicket();
    // The answer for a ticket, once its entry and every entry before it are
    // written (those after it may still wait); a ticket is answered once.
    struct Answer {
        Error err;
        // The entry was created to be refused if the archive failed before
        // its turn (CreateModified's refuseAfterFailure), and it had: err is
        // the archive's failure.
        bool refused = false;
    };
    Answer FinishTicket(uint64_t ticket);
    // Whether an entry of that name exists, waits ahead to be written or is
    // open (waits for none).
    bool Taken(const std::string& name) const;
    // Create, then one write of the contents; the entry stays open.
    Error WriteFile(const std::string& name, std::string_view contents, size_t& written);
    // Writes the entries waiting ahead now, in order (the open entry stays
    // open), so that a failure among them shows in Failure.
    void WriteAhead() { writeAhead(true); }
    // Whether an entry of that name exists (finishes the open entry).
    Error Exists(const std::string& name, bool& exists);
    // The plain contents of the first entry of that name (finishes the
    // open entry; decrypts, authenticates and inflates).
    Error Read(const std::string& name, std::string& out);
    // Entries created so far, the open one and those ahead included.
    int64_t Count() const { return int64_t(entries_.size() + ahead_.size() + (open_ ? 1 : 0)); }
    // Finishes the open entry, writes the central directory and the end
    // records, flushes the file to stable storage (does not close it). After
    // a failed write the directory lists the finished entries and the
    // failure is returned.
    Error Close();

    // The first failed write of the archive (none while all went well).
    const Error& Failure() const { return failed_; }
    // After a failure: how many more bytes of entry data the archive can
    // still take in the margin of the space that was set aside.
    uint64_t RoomLeft() const;

    // Bytes written so far (also the offset of the next record; entries
    // ahead are not written yet).
    int64_t ByteCount() const { return count_; }
    // The header of entry i of those written (tests and tools).
    const FileHeader& Header(size_t i) const { return entries_[i].h; }
    uint64_t HeaderOffset(size_t i) const { return entries_[i].offset; }

private:
    class EntrySink;
    struct Entry {
        FileHeader h;
        uint64_t offset = 0;
        std::unique_ptr<EntrySink> sink;
    };

    // A small entry: its local header, keys and contents until it ends;
    // then the entry's data (salt, verifier, encrypted stream, code) made
    // by the ahead thread.
    struct Ahead {
        Entry e;
        std::string local;
        EntryKeys keys;
        std::string plain;
        size_t held = 0;  // what it counts against aheadBytes
        std::vector<uint8_t> body;
        size_t bodyLen = 0;
        Error err;
        uint64_t ticket = 0;            // the answer is kept for this ticket
        bool refusable = false;         // refused if the archive failed before it
        bool refused = false;           // it was
        std::atomic<bool> done{false};  // set under aheadMu_
    };

    bool aheadOn() const;
    // Whether an entry of `plain` bytes that met the disk's first failure
    // is written again into the margin (a record: at most one deflate
    // chunk), for entries ahead and streamed ones alike.
    bool retriedInMargin(uint64_t plain) const;
    void submitOpen(bool here);
    Error writeAhead(bool all, uint64_t through = 0);
    void forgetTicket(uint64_t ticket);
    Answer takeAnswer(uint64_t ticket);
    Answer endCurrent();  // finishCurrent, with whether the entry was refused
    Error writeOneAhead(Ahead& a);
    Error startStreaming();
    void aheadWorker();
    static void makeBody(WholeDeflater& d, Ahead& a, size_t chunk);
    void stopAhead();

    Error write(std::string_view data);  // counted, buffered
    Error flush();
    Error fail(Error err);  // a failed write: cut back to the last finished entry
    void dropCurrent(Entry& e);
    Error finishCurrent();
    Error finishEntry(Entry& e);
    Error writeDirectory();
    Error writeEntryData(EntrySink& s, std::string_view data);
    Error readEntry(const Entry& e, std::string& out);

    // The counted, buffered way to the file, as a byte sink.
    class CountSink : public wl::Writer {
    public:
        explicit CountSink(wlzip::Writer& w) : w_(w) {}
        Error write(std::string_view d) override { return w_.write(d); }

    private:
        wlzip::Writer& w_;
    };

    ArchiveFile& file_;
    WriterOptions opt_;
    CountSink countSink_{*this};
    int64_t count_ = 0;    // bytes accepted: the next record's offset
    int64_t flushed_ = 0;  // bytes the file accepted
    std::string buf_;
    std::deque<Entry> entries_;
    // The first entry of each name; the keys are the entries' own names
    // (entries_ never moves an entry).
    std::unordered_map<std::string_view, size_t> names_;
    Entry* current_ = nullptr;
    bool closed_ = false;
    // Full-disk handling.
    enum class State {
        Open,     // all writes went well; space for the directory is set aside
        Margin,   // a write failed; entries fit the margin or are dropped
        Final,    // no more entries: the directory goes at the end
        Closing,  // writing the directory
        Lost,     // the file could not be cut back: no directory
    };
    State state_ = State::Open;
    Error failed_;
    bool entryFailed_ = false;  // the open entry met a failure and is dropped
    uint64_t safeEnd_ = 0;      // end of the last finished entry
    uint64_t dirNeed_ = 0;      // directory and end records, at most
    uint64_t reserved_ = 0;     // space set aside
    uint64_t limit_ = 0;        // the archive's end may not pass this (Margin)
    std::vector<std::unique_ptr<EntrySink>> dropped_;
    std::unique_ptr<KeyDeriver> keys_;
    std::unique_ptr<DeflatePipeline> deflate_;
    std::unique_ptr<AESWriter> aes_;
    uint64_t plainCount_ = 0;
    uint64_t dataStart_ = 0;
    // Small entries: the open one (current_ points into it), those ended and
    // not yet written (in order), their bytes, the outcome of the last one
    // written.
    std::unique_ptr<Ahead> open_;
    WholeDeflater ownDeflater_;  // for small entries made on the caller's thread
    std::deque<std::unique_ptr<Ahead>> ahead_;
    size_t aheadHeld_ = 0;
    uint64_t aheadDir_ = 0;  // their directory records
    Error aheadLast_;
    bool landing_ = false;  // an entry ahead is being written
    // The names of the entries ahead (their headers' own).
    std::unordered_multiset<std::string_view> aheadNames_;
    // Tickets: the last one given, the answers of those written and not
    // yet taken, the one EndAwaited gave (0: none).
    uint64_t lastTicket_ = 0;
    std::unordered_map<uint64_t, Answer> answers_;
    uint64_t awaitTicket_ = 0;
    // The open streamed entry was refused as the archive had failed before
    // its turn / was created refusable (a copied file's).
    bool refusedStreamed_ = false;
    bool currentRefusable_ = false;
    // The ahead thread and its queue.
    std::mutex aheadMu_;
    std::condition_variable aheadWork_, aheadDone_;
    std::deque<Ahead*> aheadQueue_;
    // The queue's length, read by the ahead thread while it polls.
    std::atomic<size_t> aheadQueued_{0};
    // Ahead threads polling for the next entry: a new entry wakes a
    // sleeping one only when none polls (a polling one takes it).
    std::atomic<int> aheadPolling_{0};
    std::atomic<bool> aheadStop_{false};  // set under aheadMu_, also read while polling
    bool aheadStarted_ = false;
    std::vector<std::thread> aheadThreads_;
};

}  // namespace wl::wlzip
