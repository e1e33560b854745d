// Tested by tests/store/store_test.cpp, tests/verify/verify_test.cpp and tests/wlzip/interop_test.cpp.
#include "store/store.h"

#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "platform/osfile.h"

namespace wl::store {

// Files everything a run collects into one zip archive: JSON records, streamed entries under
// unique names, and the run's own log. Entry operations run on the collecting thread and go
// through create, which counts them by top folder. Log text may arrive from other threads and
// waits in a buffer under a mutex, because it can enter the archive only between entries. Storing
// a record or opening a stream first moves a large buffer out as a numbered part. Close stores the
// rest, with the entry counts, and then ends the archive.
const Error errStoreClosed = newError("store closed");

namespace {

// An entry read back, handed out from memory.
class MemoryReader : public Reader {
public:
    explicit MemoryReader(std::string data) : data_(std::move(data)) {}
    Error read(void* buf, size_t n, size_t& got) override {
        // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes and reads of
        // 4, got is 4, 4 and 2, and the next read gives ErrEOF; a read of 0 bytes is never an
        // error.
        got = data_.size() - pos_ < n ? data_.size() - pos_ : n;
        if (got == 0) return n == 0 ? Error() : ErrEOF;
        std::memcpy(buf, data_.data() + pos_, got);
        pos_ += got;
        return {};
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

// Zip names use forward slashes. Storing and loading both pass through here, so a Windows path
// finds the entry it was stored under.
std::string slashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// "uploads/a/b.txt" counts under "uploads"; a name without a slash counts under itself.
std::string topFolder(const std::string& name) {
    size_t slash = name.find('/');
    return slash == std::string::npos ? name : name.substr(0, slash);
}

}  // namespace

ZipStore::ZipStore(wlzip::ArchiveFile& file, wlzip::WriterOptions opt) : w_(file, opt) {}

// w_ refers to the file owned by ownedFile_, so ownedFile_ must stay declared before w_: it is
// then built first and destroyed last.
ZipStore::ZipStore(std::unique_ptr<wlzip::ArchiveFile> file, wlzip::WriterOptions opt)
    : ownedFile_(std::move(file)), w_(*ownedFile_, opt) {}

ZipStore::~ZipStore() = default;

std::unique_ptr<ZipStore> NewSimpleStore(OSFile& f) {
    return std::unique_ptr<ZipStore>(new ZipStore(std::make_unique<wlzip::OSArchiveFile>(f), wlzip::WriterOptions{}));
}

Error ZipStore::create(const std::string& name, int64_t modTime, Writer*& w, bool refuseAfterFailure) {
    Error err = w_.CreateModified(name, modTime, w, refuseAfterFailure);
    if (!err) counts_[topFolder(name)]++;
    return err;
}

Error ZipStore::writeEntry(const std::string& name, std::string_view data, bool end) {
    Writer* w = nullptr;
    if (Error err = create(name, 0, w)) return err;
    if (Error err = w->write(data)) return err;
    // A record is deflated and encrypted while the collection goes on; the
    // next streamed entry waits for it to be written.
    return end ? w_.EndEntry() : Error();
}

Error ZipStore::InsertStruct(const std::string& artifact, const std::string& id, const OrderedJson& record) {
    size_t bytes = 0;
    return InsertStructSized(artifact, id, record, bytes);
}

Error ZipStore::InsertStructSized(const std::string& artifact, const std::string& id, const OrderedJson& record,
                                  size_t& bytes) {
    bytes = 0;
    if (entriesClosed_) return errStoreClosed;
    if (Error err = rotateLog()) return err;
    std::string json;
    try {
        json = jsonCompact(record);
    } catch (const std::exception& e) {
        return errorf("store: %s", e.what());
    }
    if (Error err = writeEntry(wl::sprintf("artifacts/%s/%s.json", artifact, id), json)) return err;
    bytes = json.size();
    return {};
}

Error ZipStore::FinishEntry() {
    if (entriesClosed_) return errStoreClosed;
    return w_.FinishEnded();
}

void ZipStore::EndContents() {
    if (!entriesClosed_) w_.EndAwaited();
}

uint64_t ZipStore::EndDeferred() { return entriesClosed_ ? 0 : w_.EndTicket(); }

Error ZipStore::FinishDeferred(uint64_t ticket, bool& refused) {
    refused = false;
    if (entriesClosed_) return errStoreClosed;
    wlzip::Writer::Answer a = w_.FinishTicket(ticket);
    refused = a.refused;
    return a.err;
}

Error ZipStore::LoadFile(const std::string& name, std::unique_ptr<Reader>& out) {
    out.reset();
    if (entriesClosed_) return errStoreClosed;
    std::string data;
    if (Error err = w_.Read(slashes(name), data)) return err;
    out = std::make_unique<MemoryReader>(std::move(data));
    return {};
}

Error ZipStore::StoreFile(const std::string& name, std::string& stored, Writer*& w) {
    return StoreFileModified(name, 0, stored, w);
}

Error ZipStore::StoreFileModified(const std::string& name, int64_t modTime, std::string& stored, Writer*& w) {
    stored.clear();
    w = nullptr;
    if (entriesClosed_) return errStoreClosed;
    // The open entry ends; those waiting ahead are not awaited (the writer
    // refuses this one at its turn if one of them fails).
    if (Error err = w_.EndEntry()) return err;
    if (w_.Failure()) return w_.Failure();
    if (Error err = rotateLog()) return err;
    if (w_.Failure()) return w_.Failure();
    std::string requested = slashes(name);
    // base + extension, the extension from the last "." of the last element.
    size_t lastSlash = requested.rfind('/');
    size_t elem = lastSlash == std::string::npos ? 0 : lastSlash + 1;
    size_t dot = requested.rfind('.');
    std::string base = requested, ext;
    if (dot != std::string::npos && dot >= elem) {
        base = requested.substr(0, dot);
        ext = requested.substr(dot);
    }
    std::string candidate = requested;
    for (int64_t counter = 0; w_.Taken(candidate); counter++) candidate = wl::sprintf("%s_%d%s", base, counter, ext);
    Writer* sink = nullptr;
    Error err = create(candidate, modTime, sink, true);
    stored = candidate;
    w = sink;
    return err;
}

Error ZipStore::write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return errStoreClosed;
    // A piece that does not fit is dropped whole and counted, yet reported as written, so logging
    // never fails for lack of room. A shorter piece may still fit afterwards.
    if (log_.size() + data.size() > logMaxBuffer) {
        logDropped_ += int64_t(data.size());
        return {};
    }
    log_.append(data);
    return {};
}

Error ZipStore::writeEntry(const std::string& name, const LogText& data, bool end) {
    Writer* w = nullptr;
    if (Error err = create(name, 0, w)) return err;
    for (const std::string& piece : data.pieces())
        if (Error err = w->write(piece)) return err;
    return end ? w_.EndEntry() : Error();
}

bool ZipStore::takeLog(bool final, LogText& out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (final) {
        closed_ = true;
    } else if (log_.size() < logRotateSize) {
        return false;
    }
    out = std::move(log_);
    log_.clear();
    if (logDropped_ > 0) {
        out.append(wl::sprintf(
            "wrackline: %d bytes of log output dropped from the archive log (buffer limit); the log file next to "
            "the archive is complete\n",
            logDropped_));
        logDropped_ = 0;
    }
    return true;
}

Error ZipStore::rotateLog() {
    // After a failure the log waits for the final part, which keeps its end.
    if (w_.Failure()) return {};
    LogText part;
    if (!takeLog(false, part)) return {};
    logParts_++;
    return writeEntry(wl::sprintf("logs/collect.%d.log", logParts_), part);
}

Error ZipStore::flushLog() {
    LogText part;
    takeLog(true, part);
    // The entries ahead are written: a failure among them counts here.
    w_.Finish();
    if (w_.Failure()) {
        // Entries that met the failure are not in the archive: count what is.
        counts_.clear();
        for (int64_t i = 0; i < w_.Count(); i++) counts_[topFolder(w_.Header(size_t(i)).Name)]++;
    }
    std::string name = logParts_ == 0 ? "logs/collect.log" : wl::sprintf("logs/collect.%d.log", logParts_ + 1);
    // The last line counts the log entry itself.
    counts_["logs"]++;
    part.append(wl::sprintf("%s%d (%s; this log entry included)\n", "wrackline: archive entries: ", Entries() + 1,
                            EntryCounts()));
    if (--counts_["logs"] == 0) counts_.erase("logs");
    if (w_.Failure()) {
        // Room for the log's end: deflate can grow incompressible bytes a
        // little, and the entry has its headers.
        uint64_t room = w_.RoomLeft();
        uint64_t keep = room > 8192 ? (room - 8192) / 100 * 99 : 0;
        if (part.size() > keep) {
            size_t tail = keep > 256 ? size_t(keep - 256) : 0;  // 256: room for the note
            std::string note = wl::sprintf(
                "wrackline: writing the archive failed: only the last %d of %d bytes of the log are stored here; the "
                "log file next to the archive is complete\n",
                tail, part.size());
            std::string end = part.tail(tail);
            part.clear();
            part.append(note);
            part.append(end);
        }
    }
    // Close ends it.
    return writeEntry(name, part, false);
}

std::string ZipStore::EntryCounts() const {
    std::string out;
    for (const auto& [folder, n] : counts_) {
        if (!out.empty()) out += ' ';
        out += wl::sprintf("%s=%d", folder, n);
    }
    return out;
}

Error ZipStore::Close() {
    if (entriesClosed_) return errStoreClosed;
    // Set before the work, so a Close that fails cannot be run a second time.
    entriesClosed_ = true;
    Error logErr = flushLog();
    // Goes to stderr because the store's own log takes no more text by now.
    if (logErr) std::fprintf(stderr, "store: writing the log entry failed: %s\n", logErr.message().c_str());
    // Runs even when the log entry failed, so that the archive is still ended; if both fail, the
    // archive's error leads.
    Error zipErr = w_.Close();
    if (logErr && zipErr) return errorf("%v (writing the log entry also failed: %v)", zipErr, logErr);
    return zipErr ? zipErr : logErr;
}

}  // namespace wl::store
