// The one pass over an archive: the file read in order through SHA-256, and
// the entries met on the way, matched with the central directory's or, without
// one, found from their local headers. The end records and the directory are
// read in scan_directory.cpp, each entry in scan_entry.cpp, the entries' keys
// in scan_keys.cpp. Tested by tests/verify/verify_test.cpp and
// tests/verify/verify_e2e.py.
#include "verify/scan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/digest.h"
#include "common/format.h"
#include "platform/osfile.h"
#include "store/wlzip/format.h"
#include "verify/scan_internal.h"

namespace wl::verify {

namespace scan_detail {

Sequence::Sequence(OSFile& f, uint64_t size, const Progress& progress)
    : f_(f), size_(size), progress_(progress), sha_(Digest::SHA256) {
    buf_.resize(kBuffer);
}

// Makes at least n unread bytes available at data() and returns how many there are, often more
// than n; fewer means that nothing more could be read. Nothing is hashed here, so looking ahead
// leaves the digest alone. A call may move or reallocate the buffer, so a pointer from an earlier
// data() must be fetched again.
size_t Sequence::fill(size_t n) {
    if (end_ - pos_ >= n || err_) return end_ - pos_;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (buf_.size() < n) buf_.resize(n);
    while (end_ < n && !eof_) {
        size_t got = 0;
        // Positioned reads: the directory was read before at other
        // offsets, and on Windows those move the file pointer.
        Error err = f_.readAt(buf_.data() + end_, buf_.size() - end_, readAt_, got);
        end_ += got;
        readAt_ += got;
        // Bytes delivered along with an error were counted above and stay usable. The end of the
        // file is not kept as an error; any other error is, and later calls then return just what
        // is buffered.
        if (err) {
            if (!err.is(ErrEOF)) err_ = err;
            eof_ = true;
        } else if (got == 0) {
            eof_ = true;
        }
    }
    return end_ - pos_;
}

// Hashing and advancing the offset happen together here, which is why the digest covers bytes once
// and in file order. n must not exceed what the last fill() returned.
void Sequence::consume(size_t n) {
    sha_.update(buf_.data() + pos_, n);
    pos_ += n;
    offset_ += n;
    if (progress_ && offset_ - reported_ >= (64u << 20)) {
        reported_ = offset_;
        progress_(offset_, size_);
    }
}

// Goes through consume(), so skipped bytes still count in the file's SHA-256. A result below n
// tells the caller that the file ended first.
uint64_t Sequence::skip(uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        size_t a = fill(1);
        if (a == 0) break;
        size_t take = size_t(std::min<uint64_t>(a, n - done));
        consume(take);
        done += take;
    }
    return done;
}

void Sequence::finish() {
    if (progress_) progress_(offset_, size_);
}

bool knownSignature(uint32_t s) { return s == kLocalSig || s == kCentralSig || s == kEndSig || s == kZip64EndSig; }

// Stops with a record signature as the next unread bytes and returns true, or consumes the rest
// and returns false.
bool Scanner::resync() {
    for (;;) {
        size_t a = seq_.fill(4);
        if (a < 4) {
            seq_.skip(a);
            return false;
        }
        const uint8_t* p = seq_.data();
        size_t i = 0;
        // The last three bytes stay unread when nothing is found, so a signature split between two
        // fills is still met: with a = 10 the loop ends at i = 7, and bytes 7 to 9 are looked at
        // again.
        for (; i + 4 <= a; i++) {
            if (p[i] == 'P' && p[i + 1] == 'K' && knownSignature(get32(p + i))) break;
        }
        seq_.consume(i);
        if (i + 4 <= a) return true;
    }
}

void Scanner::run(Directory& dir, ScanResult& result) {
    size_t next = 0;  // the directory entry expected next
    std::vector<DirEntry*> byOffset;
    for (auto& d : dir.entries) byOffset.push_back(&d);
    // The directory may list entries in another order than the file holds them, and the walk below
    // moves only forward.
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const DirEntry* a, const DirEntry* b) { return a->offset < b->offset; });
    // KeysAhead is given this same order, and data() asks it for an entry's keys by this index.
    for (size_t i = 0; i < byOffset.size(); i++) byOffset[i]->order = i;
    if (byOffset.size() >= 8) ahead_ = std::make_unique<KeysAhead>(path_, byOffset, pw_);
    for (;;) {
        size_t a = seq_.fill(4);
        if (a == 0) break;
        uint64_t at = seq_.offset();
        // Skipping instead of just leaving the loop brings the directory and the end records into
        // the digest.
        if (dir.found && at == dir.start) {
            seq_.skip(size_ - at);  // the directory and the end records, read before
            break;
        }
        if (a < 4 || get32(seq_.data()) != kLocalSig) {
            uint32_t sig = a >= 4 ? get32(seq_.data()) : 0;
            if (!dir.found && (sig == kCentralSig || sig == kEndSig || sig == kZip64EndSig)) {
                add(kind::kStructure, path_,
                    "a central directory begins at offset " + hexOffset(at) +
                        " but the end records are missing or damaged");
                seq_.skip(size_ - at);
                break;
            }
            add(kind::kStructure, path_, "bytes that belong to no entry at offset " + hexOffset(at));
            // Taking one byte guarantees progress even when the target computed below is not ahead
            // of the current position.
            seq_.consume(std::min<size_t>(a, 1));
            uint64_t stop = dir.found ? dir.start : size_;
            // Within an archive with a directory, go to the next entry it lists.
            while (next < byOffset.size() && byOffset[next]->offset < at) next++;
            if (dir.found) {
                // For stray bytes at offset 500 and the next listed entry at 900, one byte is
                // consumed above and 399 are skipped here.
                uint64_t target = next < byOffset.size() ? byOffset[next]->offset : stop;
                if (target > seq_.offset()) seq_.skip(target - seq_.offset());
            } else if (!resync()) {
                break;
            }
            continue;
        }
        DirEntry* de = nullptr;
        if (dir.found) {
            while (next < byOffset.size() && byOffset[next]->offset < at) {
                if (!byOffset[next]->seen)
                    add(kind::kStructure, byOffset[next]->name,
                        "the central directory places this entry at offset " + hexOffset(byOffset[next]->offset) +
                            ", where no local header begins");
                byOffset[next]->seen = true;
                next++;
            }
            if (next < byOffset.size() && byOffset[next]->offset == at) {
                de = byOffset[next];
                de->seen = true;
                next++;
            } else {
                // The entry is still read, with de null, so entry() has to find its length without
                // the directory.
                add(kind::kStructure, path_,
                    "a local header at offset " + hexOffset(at) + " that the central directory does not list");
            }
        }
        Next n = entry(de, result);
        if (n == Next::Stop) break;
        if (n == Next::Resync) {
            // A listed entry can be left by jumping to the next listed offset; for an unlisted one
            // the next signature has to be searched.
            if (de) {
                uint64_t target = next < byOffset.size() ? byOffset[next]->offset : dir.start;
                if (target > seq_.offset()) seq_.skip(target - seq_.offset());
            } else if (!resync()) {
                break;
            }
        }
    }
    ahead_.reset();
    // Entries still waiting here lie beyond the point where the walk ended, for example after a
    // cut in the file.
    for (size_t i = next; i < byOffset.size(); i++) {
        if (!byOffset[i]->seen)
            add(kind::kStructure, byOffset[i]->name,
                "the central directory lists this entry at offset " + hexOffset(byOffset[i]->offset) +
                    ", where the archive has no local header");
    }
    seq_.finish();
    // Each way out of the loop has consumed the file as far as it could be read, so the digest is
    // taken only now.
    result.sha256 = seq_.digest();
}

}  // namespace scan_detail

using namespace scan_detail;

Error scanArchive(const std::string& path, const wlzip::HmacSha1Key& password, EntryConsumer& consumer,
                  Problems& problems, ScanResult& result, const Progress& progress) {
    result = ScanResult();
    std::unique_ptr<OSFile> f;
    if (Error err = OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return err;
    uint64_t size = 0;
    if (Error err = fileSizeOf(*f, size)) return err;
    result.fileSize = size;
    Directory dir;
    if (Error err = readDirectory(*f, size, dir, problems, path)) return err;
    result.centralDirectory = dir.found;
    result.directoryEntries = dir.entries.size();
    Scanner s(*f, size, password, consumer, problems, path, progress);
    s.run(dir, result);
    f->close();
    // This also holds when readDirectory() found end records but rejected them, so the problem can
    // appear next to a structure problem.
    if (!dir.found)
        problems.add(kind::kIncomplete, path,
                     sprintf("the archive has no central directory (the run did not close it: a forced exit, or the "
                             "copy was cut short); %d entries were read from their local headers",
                             result.entries));
    return {};
}

}  // namespace wl::verify
