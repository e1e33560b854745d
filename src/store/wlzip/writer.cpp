// The archive writer: entries created, streamed and finished, the counted
// and buffered way to the file, a failed write and the margin left after it,
// and Close. Small entries ahead are in writer_ahead.cpp, the records the
// writer lays down in writer_records.cpp, reading an entry back in
// writer_read.cpp, the archive file in archive_file.cpp. Tested by
// tests/wlzip/interop_test.cpp and tests/wlzip/writer_test.cpp.
#include "store/wlzip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "common/format.h"
#include "common/utf8.h"
#include "store/wlzip/format.h"
#include "store/wlzip/secret.h"
#include "platform/processors.h"
#include "store/wlzip/writer_internal.h"

namespace wl::wlzip {

const Error errWriteClosed = newError("zip: write to closed file");
const Error errFileClosedTwice = newError("zip: file closed twice");
const Error errWriterClosedTwice = newError("zip: writer closed twice");
const Error errExistsClosed = newError("zip: exists from closed archive");
const Error errReadClosed = newError("zip: read from closed archive");
const Error errCreateClosed = newError("zip: create in closed archive");
const Error errNotFound = newError("zip: file not found");
const Error errFormat = newError("zip: not a valid zip file");
const Error errChecksum = newError("zip: checksum error");

namespace {

constexpr uint16_t kZipVersion = 51;  // AES encryption
constexpr size_t kWriteBuffer = 64 * 1024;
// The space set aside while all goes well: the directory of the entries so
// far plus a margin (at least half of kReserveMargin) for the records and
// the log written after a failure; it grows in steps.
constexpr uint64_t kReserveMargin = 1u << 20;
constexpr uint64_t kReserveStep = 1u << 20;
// What block rounding and file system bookkeeping may take of the space
// given back.
constexpr uint64_t kReserveSlack = 64u << 10;
// Zip64 end record, its locator and the end record.
constexpr uint64_t kEndRecords = 56 + 20 + 22;

const Error errNoRoom = newError("no room left in the space set aside for the end of the archive");

// Bit 11 only for names that need it and are valid UTF-8.
bool utf8NameFlag(std::string_view name) {
    bool high = false;
    for (unsigned char c : name)
        if (c >= 0x80) high = true;
    return high && utf8::valid(name);
}

Error checkHeaderLengths(const FileHeader& h) {
    if (h.Name.size() > kMaxName)
        return errorf("zip: entry name is %d bytes, longer than the zip limit of %d bytes", h.Name.size(), kMaxName);
    if (h.Extra.size() > kMaxExtra)
        return errorf("zip: extra fields of %d bytes do not fit the zip limit of %d bytes", h.Extra.size(), kMaxExtra);
    if (h.Comment.size() > kMaxComment)
        return errorf("zip: entry comment is %d bytes, longer than the zip limit of %d bytes", h.Comment.size(),
                      kMaxComment);
    return {};
}

}  // namespace

using namespace writer_detail;

Writer::Writer(ArchiveFile& file, WriterOptions opt) : file_(file), opt_(opt) {
    initCrypto();
    unsigned cpus = platform::processorCount();
    // At most kMostDeflateThreads deflate threads: each holds a compressor
    // (about a quarter MiB) and a chunk in flight (about as much again with
    // its dictionary and output). Ten keep pace with a copy whose digests are
    // computed beside it, whose MD5 then bounds it; twelve made the default
    // collection no faster on 15 processors, only bigger.
    int most = cpus == 0 ? 1 : cpus > unsigned(kMostDeflateThreads) ? kMostDeflateThreads : int(cpus);
    if (opt_.deflateThreads < 0) opt_.deflateThreads = most;
    if (opt_.aheadThread < 0) opt_.aheadThread = cpus >= 8 ? 2 : cpus > 1 ? 1 : 0;
    if (opt_.aheadPollMicros < 0) opt_.aheadPollMicros = cpus >= 4 ? 200 : 0;
    if (opt_.keyThreads < 0) opt_.keyThreads = cpus <= 3 ? 1 : cpus <= 5 ? 2 : 3;
    keys_ = std::make_unique<KeyDeriver>(opt_.keysAhead, opt_.keyThreads);
    dirNeed_ = kEndRecords;
}

Writer::~Writer() {
    stopAhead();
    // Sinks handed out refuse writes from now on.
    for (Entry& e : entries_) e.sink->closed = true;
    for (auto& a : ahead_) a->e.sink->closed = true;
    if (open_) open_->e.sink->closed = true;
}

Error Writer::write(std::string_view data) {
    if (entryFailed_ || state_ == State::Lost) return failed_;
    if (state_ == State::Margin || state_ == State::Final) {
        if (uint64_t(count_) + data.size() + dirNeed_ > limit_) return fail(errNoRoom);
    }
    if (buf_.size() + data.size() <= kWriteBuffer) {
        buf_.append(data);
        count_ += int64_t(data.size());
        return {};
    }
    if (Error err = flush()) return err;
    if (data.size() >= kWriteBuffer / 2) {
        if (Error err = file_.write(data)) return fail(err);
        count_ += int64_t(data.size());
        flushed_ = count_;
        return {};
    }
    buf_.append(data);
    count_ += int64_t(data.size());
    return {};
}

Error Writer::flush() {
    if (entryFailed_ || state_ == State::Lost) return failed_;
    if (buf_.empty()) return {};
    Error err = file_.write(buf_);
    buf_.clear();
    if (err) return fail(err);
    flushed_ = count_;
    return {};
}

// Part of the failed write may have reached the file: whatever follows the
// last finished entry goes. The first failure also gives the space set
// aside back; what it held beyond the directory is the margin for the
// entries that still come (the records of the run's last moments and its
// log), and the directory is written at Close.
Error Writer::fail(Error err) {
    bool first = !failed_;
    if (first) failed_ = errorf("zip: writing the archive failed: %v", err);
    if (landing_ || (current_ && !open_)) entryFailed_ = true;
    buf_.clear();
    if (Error terr = file_.truncate(safeEnd_)) {
        state_ = State::Lost;
        failed_ = errorf("%v (cutting the archive back failed as well: %v)", failed_, terr);
        return failed_;
    }
    count_ = flushed_ = int64_t(safeEnd_);
    switch (state_) {
        case State::Open:
            file_.release();
            limit_ = safeEnd_ + (reserved_ > kReserveSlack ? reserved_ - kReserveSlack : 0);
            state_ = State::Margin;
            break;
        case State::Margin:
            // The disk failed once more: the margin is not to be trusted.
            if (!err.is(errNoRoom)) state_ = State::Final;
            break;
        case State::Closing: state_ = State::Lost; break;
        default: break;
    }
    return first ? failed_ : errorf("zip: %v", err);
}

uint64_t Writer::RoomLeft() const {
    if (state_ == State::Open) return UINT64_MAX;
    if (state_ != State::Margin) return 0;
    uint64_t used = uint64_t(count_) + dirNeed_;
    return used >= limit_ ? 0 : limit_ - used;
}

// The entry that met a failure leaves the archive; its sink keeps
// answering with the failure.
void Writer::dropCurrent(Entry& e) {
    aes_.reset();
    deflate_.reset();  // waits for the chunks in flight
    dirNeed_ -= dirRecordSize(e.h);
    e.sink->closed = true;
    e.sink->dropped = true;
    dropped_.push_back(std::move(e.sink));
    size_t index = entries_.size() - 1;
    auto it = names_.find(std::string_view(e.h.Name));
    if (it != names_.end() && it->second == index) names_.erase(it);
    entries_.pop_back();
    entryFailed_ = false;
}

Error Writer::Create(const std::string& name, wl::Writer*& sink) { return CreateModified(name, 0, sink); }

Error Writer::CreateModified(const std::string& name, int64_t modTime, wl::Writer*& sink, bool refuseAfterFailure) {
    FileHeader h;
    h.Name = name;
    h.Method = Z_DEFLATED;
    setModified(h, modTime);
    return CreateHeader(h, sink, refuseAfterFailure);
}

Error Writer::CreateHeader(const FileHeader& fh, wl::Writer*& sink, bool refuseAfterFailure) {
    sink = nullptr;
    if (closed_) return errCreateClosed;
    // An answer kept by EndAwaited belongs to the entry it ended.
    if (awaitTicket_) forgetTicket(awaitTicket_);
    awaitTicket_ = 0;
    // A failure while finishing the previous entry dropped it (Finish
    // reports it to whoever wrote it); this entry may still fit. A small
    // one waits in line; those ready are written.
    if (open_) {
        submitOpen(false);
    } else if (current_) {
        // Streamed: nothing waits ahead of it.
        finishEntry(*current_);
        current_ = nullptr;
    }
    writeAhead(false);
    if (state_ == State::Final || state_ == State::Lost) return failed_;

    FileHeader h = fh;
    h.Extra = fh.Extra + aesExtra();
    if (Error err = checkHeaderLengths(h)) return err;
    h.Flags = uint16_t(h.Flags | 0x8 | 0x1);
    if (utf8NameFlag(h.Name)) h.Flags |= 0x800;
    h.Method = kMethodAES;
    h.CreatorVersion = uint16_t((h.CreatorVersion & 0xFF00) | kZipVersion);
    h.ReaderVersion = kZipVersion;
    h.CRC32 = 0;
    h.CompressedSize = h.UncompressedSize = 0;
    h.CompressedSize64 = h.UncompressedSize64 = 0;

    // The salt and keys come first, so that a failing random source leaves
    // nothing behind in the file.
    EntryKeys keys;
    if (Error err = keys_->next(keys)) return err;

    // The directory's space grows ahead of need.
    uint64_t record = dirRecordSize(h);
    if (state_ == State::Open && dirNeed_ + record + kReserveMargin / 2 > reserved_) {
        // The space set aside is for the entries in the archive: those
        // ahead go first.
        writeAhead(true);
        if (state_ == State::Final || state_ == State::Lost) return failed_;
    }
    if (state_ == State::Open && dirNeed_ + record + kReserveMargin / 2 > reserved_) {
        uint64_t want = (dirNeed_ + record + kReserveMargin + kReserveStep - 1) / kReserveStep * kReserveStep;
        if (Error err = file_.reserve(want)) return fail(err);
        reserved_ = want;
    }

    // Sizes follow the data (the entry may reach 4 GiB): zero sizes in the
    // local Zip64 field, then always the 24-byte descriptor.
    LE z64;
    z64.u16(0x0001).u16(16).u64(0).u64(0);
    std::string localExtra = z64.s + h.Extra;
    LE l;
    l.u32(kLocalSig).u16(h.ReaderVersion).u16(h.Flags).u16(h.Method).u16(h.ModifiedTime).u16(h.ModifiedDate);
    l.u32(0).u32(0).u32(0).u16(uint16_t(h.Name.size())).u16(uint16_t(localExtra.size()));
    l.bytes(h.Name).bytes(localExtra);

    if (aheadOn()) {
        // Held until it ends: small, it goes ahead; larger, it is streamed.
        dirNeed_ += record;
        open_ = std::make_unique<Ahead>();
        open_->e.h = std::move(h);
        open_->e.sink = std::make_unique<EntrySink>(*this);
        open_->local = std::move(l.s);
        open_->keys = keys;
        open_->refusable = refuseAfterFailure;
        current_ = &open_->e;
        sink = open_->e.sink.get();
        return {};
    }
    // Streamed at once: after every entry ahead.
    writeAhead(true);
    if (state_ == State::Final || state_ == State::Lost) return failed_;
    if (refuseAfterFailure && failed_) return failed_;
    currentRefusable_ = refuseAfterFailure;
    uint64_t offset = uint64_t(count_);
    dirNeed_ += record;
    if (Error err = write(l.s)) {
        dirNeed_ -= record;
        return err;
    }

    dataStart_ = uint64_t(count_);
    std::unique_ptr<AESWriter> aes;
    if (Error err = AESWriter::open(countSink_, keys, aes)) {
        dirNeed_ -= record;
        return err;
    }
    aes_ = std::move(aes);
    if (!deflate_) deflate_ = std::make_unique<DeflatePipeline>(opt_.deflateThreads, opt_.chunkSize);
    deflate_->begin([this](uint8_t* data, size_t n) { return aes_->writeInPlace(data, n); });
    plainCount_ = 0;

    Entry e;
    e.h = std::move(h);
    e.offset = offset;
    e.sink = std::make_unique<EntrySink>(*this);
    entries_.push_back(std::move(e));
    Entry& added = entries_.back();
    names_.try_emplace(std::string_view(added.h.Name), entries_.size() - 1);
    current_ = &added;
    sink = added.sink.get();
    return {};
}

Error Writer::writeEntryData(EntrySink&, std::string_view data) {
    if (entryFailed_) return failed_;
    if (open_) {
        // Held whole while short: deflated ahead into the same bytes as the
        // pipeline's.
        size_t after = open_->plain.size() + data.size();
        if (after < opt_.aheadEntryLimit && after < opt_.aheadBytes) {
            open_->plain.append(data);
            return {};
        }
        if (Error err = startStreaming()) return err;
    }
    plainCount_ += data.size();
    return deflate_->write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Ends the open entry and writes every entry ahead: the answer is the open
// entry's own.
Error Writer::finishCurrent() { return endCurrent().err; }

Writer::Answer Writer::endCurrent() {
    if (open_) {
        uint64_t t = ++lastTicket_;
        open_->ticket = t;
        submitOpen(true);
        writeAhead(true);
        return takeAnswer(t);
    }
    writeAhead(true);
    if (!current_) return {};
    Answer a{finishEntry(*current_), refusedStreamed_};
    current_ = nullptr;
    refusedStreamed_ = false;
    return a;
}

bool Writer::retriedInMargin(uint64_t plain) const {
    return plain < std::max(opt_.chunkSize, DeflatePipeline::kWindow);
}

Error Writer::finishEntry(Entry& e) {
    if (e.sink->closed) return errFileClosedTwice;
    e.sink->closed = true;
    Error err = entryFailed_ ? failed_ : Error();
    uint32_t crc = 0;
    if (!err) err = deflate_->finish(crc);
    if (!err) err = aes_->writeMAC();
    FileHeader& h = e.h;
    // A record that meets the disk's failure goes into the margin set
    // aside, as the entries ahead do (see writeOneAhead): kept whole when
    // nothing of it reached the file yet.
    bool retry = false;
    std::string whole;
    if (!err) {
        aes_.reset();
        // AE-2: the authentication code stands for the CRC, which stays out
        // of the archive (it would give short contents away).
        std::string descriptor = sealedDescriptor(h, uint64_t(count_) - dataStart_, plainCount_);
        retry = !currentRefusable_ && state_ == State::Open && uint64_t(flushed_) == e.offset &&
                retriedInMargin(plainCount_);
        if (retry) whole = buf_ + descriptor;
        err = write(descriptor);
        // A finished entry is on disk: an archive cut after it keeps it.
        if (!err) err = flush();
    }
    currentRefusable_ = false;
    if (err) {
        // A failure that was no write (the compressor's) drops the entry too.
        if (!entryFailed_ && state_ != State::Lost) err = fail(err);
        if (retry && state_ == State::Margin) {
            entryFailed_ = false;
            e.offset = uint64_t(count_);
            if (!write(whole) && !flush()) {
                safeEnd_ = uint64_t(count_);
                return {};
            }
        }
        if (state_ != State::Lost) dropCurrent(e);
        return err;
    }
    safeEnd_ = uint64_t(count_);
    return {};
}

Error Writer::Finish() { return finishCurrent(); }

Error Writer::EndEntry() {
    if (!open_) return current_ ? finishCurrent() : Error();
    submitOpen(false);
    writeAhead(false);
    return {};
}

Error Writer::WriteFile(const std::string& name, std::string_view contents, size_t& written) {
    written = 0;
    wl::Writer* sink = nullptr;
    if (Error err = Create(name, sink)) return err;
    if (Error err = sink->write(contents)) return err;
    written = contents.size();
    return {};
}

bool Writer::Taken(const std::string& name) const {
    std::string_view n(name);
    return names_.count(n) > 0 || aheadNames_.count(n) > 0 || (open_ && open_->e.h.Name == name);
}

Error Writer::Exists(const std::string& name, bool& exists) {
    exists = false;
    if (closed_) return errExistsClosed;
    if (Error err = finishCurrent()) return err;
    exists = names_.count(std::string_view(name)) > 0;
    return {};
}

Error Writer::Close() {
    if (closed_) return errWriterClosedTwice;
    Error finishErr = finishCurrent();
    closed_ = true;
    if (state_ != State::Lost) {
        if (state_ == State::Open) file_.release();
        state_ = State::Closing;
        writeDirectory();
    }
    // Workers, the key thread with the keys it made ready and the
    // password's key material are no longer needed.
    stopAhead();
    deflate_.reset();
    keys_.reset();
    forgetPasswordKeys();
    Error syncErr = state_ == State::Lost ? Error() : file_.sync();
    if (failed_) {
        if (state_ == State::Lost) return errorf("%v; the archive has no central directory", failed_);
        return errorf("%v; the archive was closed after its last complete entry (%d entries)", failed_,
                      entries_.size());
    }
    return finishErr ? finishErr : syncErr;
}

}  // namespace wl::wlzip
