// Tested by tests/verify/verify_test.cpp.
#include "verify/scan.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/digest.h"
#include "common/format.h"
#include "platform/osfile.h"
#include "store/wlzip/aes.h"
#include "store/wlzip/format.h"
#include "verify/scan_internal.h"

namespace wl::verify {

using namespace scan_detail;

namespace {

// The file read in order, once; every byte consumed goes through SHA-256.
class Sequence {
public:
    Sequence(OSFile& f, uint64_t size, const Progress& progress)
        : f_(f), size_(size), progress_(progress), sha_(Digest::SHA256) {
        buf_.resize(kBuffer);
    }
    // Makes at least n bytes available unless the file ends first; returns
    // how many are.
    size_t fill(size_t n) {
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
            if (err) {
                if (!err.is(ErrEOF)) err_ = err;
                eof_ = true;
            } else if (got == 0) {
                eof_ = true;
            }
        }
        return end_ - pos_;
    }
    size_t avail() const { return end_ - pos_; }
    const uint8_t* data() const { return buf_.data() + pos_; }
    void consume(size_t n) {
        sha_.update(buf_.data() + pos_, n);
        pos_ += n;
        offset_ += n;
        if (progress_ && offset_ - reported_ >= (64u << 20)) {
            reported_ = offset_;
            progress_(offset_, size_);
        }
    }
    // Consumes n bytes, or up to the end of the file; returns how many.
    uint64_t skip(uint64_t n) {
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
    uint64_t offset() const { return offset_; }
    const Error& error() const { return err_; }
    std::string digest() { return sha_.hex(); }
    void finish() {
        if (progress_) progress_(offset_, size_);
    }

private:
    OSFile& f_;
    uint64_t size_;
    const Progress& progress_;
    Digest sha_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
    uint64_t offset_ = 0, reported_ = 0;
    uint64_t readAt_ = 0;  // the file offset of buf_[end_]
    bool eof_ = false;
    Error err_;
};

bool knownSignature(uint32_t s) { return s == kLocalSig || s == kCentralSig || s == kEndSig || s == kZip64EndSig; }

// Inflates one entry's plain stream and digests what comes out.
class Plain {
public:
    Plain(bool digests, bool keep) : keep_(keep) {
        if (digests) {
            md5_ = std::make_unique<Digest>(Digest::MD5);
            sha1_ = std::make_unique<Digest>(Digest::SHA1);
            sha256_ = std::make_unique<Digest>(Digest::SHA256);
        }
        out_.resize(kChunk);
        ok_ = inflateInit2(&zs_, -15) == Z_OK;
        if (!ok_) failure_ = "inflate: out of memory";
    }
    ~Plain() { inflateEnd(&zs_); }
    // Feeds deflate bytes; returns how many were taken (fewer than n when
    // the stream ended or failed within them).
    size_t feed(const uint8_t* in, size_t n) {
        if (ended_ || !failure_.empty()) return 0;
        zs_.next_in = const_cast<uint8_t*>(in);
        zs_.avail_in = uInt(n);
        for (;;) {
            zs_.next_out = out_.data();
            zs_.avail_out = uInt(out_.size());
            int ret = inflate(&zs_, Z_NO_FLUSH);
            size_t produced = out_.size() - zs_.avail_out;
            take(out_.data(), produced);
            if (ret == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (ret == Z_BUF_ERROR) break;  // no progress possible: all input taken
            if (ret != Z_OK) {
                failure_ = std::string("corrupt deflate stream") + (zs_.msg ? std::string(": ") + zs_.msg : "");
                break;
            }
            if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
        }
        return n - zs_.avail_in;
    }
    bool ended() const { return ended_; }
    const std::string& failure() const { return failure_; }
    uint64_t size() const { return size_; }
    uint32_t crc() const { return crc_; }
    void finish(ScannedEntry& e) {
        e.size = size_;
        e.crc = crc_;
        if (md5_) {
            e.md5 = md5_->hex();
            e.sha1 = sha1_->hex();
            e.sha256 = sha256_->hex();
        }
        if (keep_) {
            e.content = std::move(content_);
            e.contentCut = cut_;
        }
    }

private:
    void take(const uint8_t* p, size_t n) {
        if (n == 0) return;
        size_ += n;
        crc_ = uint32_t(crc32(crc_, p, uInt(n)));
        if (md5_) {
            md5_->update(p, n);
            sha1_->update(p, n);
            sha256_->update(p, n);
        }
        if (keep_) {
            size_t room = kKeepLimit - content_.size();
            if (n > room) cut_ = true;
            content_.append(reinterpret_cast<const char*>(p), std::min(n, room));
        }
    }
    z_stream zs_{};
    bool ok_ = false;
    bool keep_;
    bool ended_ = false;
    bool cut_ = false;
    std::string failure_;
    std::vector<uint8_t> out_;
    std::unique_ptr<Digest> md5_, sha1_, sha256_;
    std::string content_;
    uint64_t size_ = 0;
    uint32_t crc_ = 0;
};

class Scanner {
public:
    Scanner(OSFile& f, uint64_t size, const wlzip::HmacSha1Key& pw, EntryConsumer& c, Problems& p,
            const std::string& path, const Progress& progress)
        : seq_(f, size, progress), pw_(pw), consumer_(c), problems_(p), path_(path), size_(size) {}

    void run(Directory& dir, ScanResult& result);

private:
    enum class Next { Go, Resync, Stop };
    Next entry(DirEntry* de, ScanResult& result);
    Next data(ScannedEntry& e, const Extras& x, uint16_t flags, uint64_t limit, bool limited, Plain& plain,
              bool& authentic);
    // Reads up to the next known signature; false at the end of the file.
    bool resync();
    void add(const char* k, const std::string& where, const std::string& msg) { problems_.add(k, where, msg); }

    Sequence seq_;
    std::unique_ptr<KeysAhead> ahead_;
    const DirEntry* current_ = nullptr;  // the directory entry being read
    const wlzip::HmacSha1Key& pw_;
    EntryConsumer& consumer_;
    Problems& problems_;
    std::string path_;
    uint64_t size_;
};

bool Scanner::resync() {
    for (;;) {
        size_t a = seq_.fill(4);
        if (a < 4) {
            seq_.skip(a);
            return false;
        }
        const uint8_t* p = seq_.data();
        size_t i = 0;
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
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const DirEntry* a, const DirEntry* b) { return a->offset < b->offset; });
    for (size_t i = 0; i < byOffset.size(); i++) byOffset[i]->order = i;
    if (byOffset.size() >= 8) ahead_ = std::make_unique<KeysAhead>(path_, byOffset, pw_);
    for (;;) {
        size_t a = seq_.fill(4);
        if (a == 0) break;
        uint64_t at = seq_.offset();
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
            seq_.consume(std::min<size_t>(a, 1));
            uint64_t stop = dir.found ? dir.start : size_;
            // Within an archive with a directory, go to the next entry it lists.
            while (next < byOffset.size() && byOffset[next]->offset < at) next++;
            if (dir.found) {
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
                add(kind::kStructure, path_,
                    "a local header at offset " + hexOffset(at) + " that the central directory does not list");
            }
        }
        Next n = entry(de, result);
        if (n == Next::Stop) break;
        if (n == Next::Resync) {
            if (de) {
                uint64_t target = next < byOffset.size() ? byOffset[next]->offset : dir.start;
                if (target > seq_.offset()) seq_.skip(target - seq_.offset());
            } else if (!resync()) {
                break;
            }
        }
    }
    ahead_.reset();
    for (size_t i = next; i < byOffset.size(); i++) {
        if (!byOffset[i]->seen)
            add(kind::kStructure, byOffset[i]->name,
                "the central directory lists this entry at offset " + hexOffset(byOffset[i]->offset) +
                    ", where the archive has no local header");
    }
    seq_.finish();
    result.sha256 = seq_.digest();
}

Scanner::Next Scanner::entry(DirEntry* de, ScanResult& result) {
    uint64_t at = seq_.offset();
    size_t a = seq_.fill(kLocalHeader);
    if (a < kLocalHeader) {
        add(kind::kTruncated, path_, "the file ends inside the local header at offset " + hexOffset(at));
        seq_.skip(a);
        return Next::Stop;
    }
    const uint8_t* p = seq_.data();
    uint16_t flags = get16(p + 6), method = get16(p + 8);
    uint32_t lcrc = get32(p + 14);
    uint64_t lcsize = get32(p + 18), lusize = get32(p + 22);
    size_t n = get16(p + 26), m = get16(p + 28);
    a = seq_.fill(kLocalHeader + n + m);
    if (a < kLocalHeader + n + m) {
        add(kind::kTruncated, path_, "the file ends inside the local header at offset " + hexOffset(at));
        seq_.skip(a);
        return Next::Stop;
    }
    p = seq_.data();
    ScannedEntry e;
    e.offset = at;
    e.name.assign(reinterpret_cast<const char*>(p + kLocalHeader), n);
    Extras x = parseExtras(std::string_view(reinterpret_cast<const char*>(p + kLocalHeader + n), m));
    seq_.consume(kLocalHeader + n + m);
    result.entries++;
    const std::string& name = e.name;

    bool decodable = true;
    if (x.malformed) add(kind::kStructure, name, "the local header's extra fields are malformed");
    if (!(flags & 1) || method != kMethodAES || !x.aes) {
        add(kind::kUnsupported, name, sprintf("not a WinZip AES entry (flags 0x%x, method %d)", flags, method));
        decodable = false;
    } else if (x.aesVersion != 1 && x.aesVersion != 2) {
        add(kind::kUnsupported, name, sprintf("unknown WinZip AES vendor version %d", x.aesVersion));
        decodable = false;
    } else if (x.aesStrength != 3 || x.aesMethod != 8) {
        add(kind::kUnsupported, name,
            sprintf("WinZip AES strength %d with method %d: this reader takes AES-256 over deflate", x.aesStrength,
                    x.aesMethod));
        decodable = false;
    }
    e.aesVersion = x.aesVersion;

    if (de) {
        if (de->name != name)
            add(kind::kStructure, name, "the central directory names the entry at this offset " + quote(de->name));
        if (de->flags != flags || de->method != method)
            add(kind::kStructure, name, "the central directory's flags or method differ from the local header's");
        if (de->extras.aesVersion != x.aesVersion)
            add(kind::kStructure, name, "the central directory's AES version differs from the local header's");
    }

    // How far the entry data goes: the directory's size; without a
    // directory, the local header's sizes when they are there (no data
    // descriptor), else the end of the deflate stream.
    bool descriptor = flags & 8;
    bool limited = false;
    uint64_t limit = 0;
    if (x.zip64 && !descriptor && x.zip64Data.size() >= 16) {
        const auto* z = reinterpret_cast<const uint8_t*>(x.zip64Data.data());
        if (lusize == kMax32) lusize = get64(z);
        if (lcsize == kMax32) lcsize = get64(z + 8);
    }
    if (de) {
        limited = true;
        limit = de->csize;
        if (!descriptor && (lcsize != de->csize || lusize != de->usize))
            add(kind::kSize, name, "the local header's sizes differ from the central directory's");
    } else if (!descriptor) {
        limited = true;
        limit = lcsize;
    }

    if (!decodable) {
        if (limited) {
            if (seq_.skip(limit) < limit) {
                add(kind::kTruncated, name, "the file ends inside the entry's data");
                return Next::Stop;
            }
        } else {
            return Next::Resync;
        }
        consumer_.entry(e);
        if (!descriptor) return Next::Go;
        return Next::Resync;
    }

    Plain plain(consumer_.wantDigests(name), consumer_.keepContent(name));
    bool authentic = false;
    current_ = de;
    Next r = data(e, x, flags, limit, limited, plain, authentic);
    current_ = nullptr;
    plain.finish(e);
    if (r != Next::Go) {
        consumer_.entry(e);
        return r;
    }
    bool sound = authentic && plain.ended() && plain.failure().empty();

    // Sizes and CRC as the descriptor and the directory give them.
    if (descriptor) {
        size_t d = seq_.fill(24);
        const uint8_t* q = seq_.data();
        size_t off = d >= 4 && get32(q) == kDescriptorSig ? 4 : 0;
        bool wide = x.zip64 || e.compressedSize >= kMax32 || e.size >= kMax32;
        bool matched = false;
        uint32_t dcrc = 0;
        uint64_t dc = 0, du = 0;
        size_t used = 0;
        for (bool w : {wide, !wide}) {
            size_t need = off + 4 + (w ? 16 : 8);
            if (d < need) continue;
            uint32_t c = get32(q + off);
            uint64_t cs = w ? get64(q + off + 4) : get32(q + off + 4);
            uint64_t us = w ? get64(q + off + 12) : get32(q + off + 8);
            // What follows a descriptor is another record or the end.
            bool follows = d == need || (d >= need + 4 && knownSignature(get32(q + need))) ||
                           (d < need + 4 && seq_.offset() + d == size_);
            if (cs == e.compressedSize && us == e.size && follows) {
                matched = true;
                dcrc = c;
                dc = cs;
                du = us;
                used = need;
                break;
            }
            if (w == wide) {
                dcrc = c;
                dc = cs;
                du = us;
                used = need;
            }
        }
        if (used == 0) {
            add(kind::kTruncated, name, "the file ends inside the entry's data descriptor");
            seq_.skip(d);
            consumer_.entry(e);
            return Next::Stop;
        }
        if (!matched) {
            if (sound)
                add(kind::kSize, name,
                    sprintf("the data descriptor records %d bytes stored and %d plain, the entry has %d and %d", dc, du,
                            e.compressedSize, e.size));
            sound = false;
        } else if (e.aesVersion == 1 && dcrc != e.crc && sound) {
            add(kind::kCrc, name, sprintf("the data descriptor's CRC-32 is %08x, the contents give %08x", dcrc, e.crc));
            sound = false;
        }
        seq_.consume(used);
    } else if (sound && (lcsize != e.compressedSize || lusize != e.size)) {
        add(kind::kSize, name, "the local header's sizes differ from the entry's data");
        sound = false;
    } else if (sound && e.aesVersion == 1 && lcrc != e.crc) {
        add(kind::kCrc, name, "the local header's CRC-32 differs from the contents");
        sound = false;
    }
    if (de && sound) {
        if (de->usize != e.size) {
            add(kind::kSize, name,
                sprintf("the central directory records %d plain bytes, the entry has %d", de->usize, e.size));
            sound = false;
        } else if (e.aesVersion == 1 && de->crc != e.crc) {
            add(kind::kCrc, name,
                sprintf("the central directory's CRC-32 is %08x, the contents give %08x", de->crc, e.crc));
            sound = false;
        } else if (e.aesVersion == 2 && de->crc != 0) {
            // AE-2 stores no CRC-32: a value there is a damaged header.
            add(kind::kCrc, name, sprintf("the central directory's CRC-32 is %08x, an AE-2 entry has 0", de->crc));
            sound = false;
        }
    }
    e.intact = sound;
    consumer_.entry(e);
    return Next::Go;
}

// Reads the entry data: salt and verifier, the encrypted deflate stream
// (authenticated, decrypted, inflated) and the authentication code. With a
// known limit the data is exactly that long; without one it ends with the
// deflate stream.
Scanner::Next Scanner::data(ScannedEntry& e, const Extras& x, uint16_t flags, uint64_t limit, bool limited,
                            Plain& plain, bool& authentic) {
    const std::string& name = e.name;
    if (limited && limit < kOverhead) {
        add(kind::kSize, name, sprintf("the entry's data is %d bytes, shorter than salt, verifier and code", limit));
        if (seq_.skip(limit) < limit) return Next::Stop;
        e.compressedSize = limit;
        return Next::Resync;
    }
    size_t a = seq_.fill(kHead);
    if (a < kHead) {
        add(kind::kTruncated, name, "the file ends inside the entry's salt and verifier");
        seq_.skip(a);
        return Next::Stop;
    }
    wlzip::EntryKeys k;
    std::string_view salt(reinterpret_cast<const char*>(seq_.data()), wlzip::kSaltSize);
    if (!ahead_ || !current_ || !ahead_->take(current_->order, seq_.data(), k)) deriveKeys(pw_, &salt, 1, &k);
    bool verifierOk = wlzip::constantTimeEqual(k.verifier, seq_.data() + wlzip::kSaltSize, wlzip::kVerifierSize);
    seq_.consume(kHead);
    if (!verifierOk) {
        add(kind::kPassword, name,
            "the password verifier does not match: the archive was made with another password, or the salt or "
            "verifier were altered");
        if (!limited) return Next::Resync;
        if (seq_.skip(limit - kHead) < limit - kHead) {
            add(kind::kTruncated, name, "the file ends inside the entry's data");
            return Next::Stop;
        }
        e.compressedSize = limit;
        return flags & 8 ? Next::Resync : Next::Go;
    }
    wlzip::WinzipCTR ctr;
    if (Error err = ctr.init(k.enc)) {
        add(kind::kUnsupported, name, err.message());
        return Next::Resync;
    }
    wlzip::HmacSha1 mac;
    mac.init(wlzip::HmacSha1Key(std::string_view(reinterpret_cast<const char*>(k.auth), wlzip::kAESKeySize)));

    uint64_t remaining = limited ? limit - kOverhead : UINT64_MAX;
    uint64_t cipher = 0;
    std::vector<uint8_t> buf(kChunk);
    bool reportedEarlyEnd = false;
    while (remaining > 0) {
        if (!limited && (plain.ended() || !plain.failure().empty())) break;
        size_t avail = seq_.fill(limited ? 1 : wlzip::kMacSize + 1);
        // Without a limit the last 10 bytes before the end of the file may
        // be the code: never feed them to inflate as data.
        if (avail == 0 || (!limited && avail <= wlzip::kMacSize)) {
            add(kind::kTruncated, name, "the file ends inside the entry's data");
            seq_.skip(avail);
            e.compressedSize = kHead + cipher;
            return Next::Stop;
        }
        size_t n = std::min<uint64_t>({avail, buf.size(), remaining});
        const uint8_t* c = seq_.data();
        ctr.xorStream(buf.data(), c, n);
        size_t used = n;
        if (!plain.ended() && plain.failure().empty()) {
            size_t took = plain.feed(buf.data(), n);
            if (!limited) used = took;
            if (limited && plain.ended() && took < n && !reportedEarlyEnd) {
                reportedEarlyEnd = true;
            }
        } else if (limited && plain.ended() && !reportedEarlyEnd) {
            reportedEarlyEnd = true;
        }
        if (!limited && !plain.failure().empty()) {
            // The end of this entry cannot be told any more.
            mac.update(c, used);
            seq_.consume(used);
            add(kind::kInflate, name,
                plain.failure() +
                    "; the entry's end cannot be found without a central directory, so its "
                    "authentication code was not checked");
            e.compressedSize = kHead + cipher + used;
            return Next::Resync;
        }
        mac.update(c, used);
        seq_.consume(used);
        cipher += used;
        remaining -= limited ? used : 0;
    }
    e.compressedSize = kHead + cipher + wlzip::kMacSize;
    a = seq_.fill(wlzip::kMacSize);
    if (a < wlzip::kMacSize) {
        add(kind::kTruncated, name, "the file ends inside the entry's authentication code");
        seq_.skip(a);
        return Next::Stop;
    }
    uint8_t d[wlzip::kSha1Size];
    mac.final(d);
    authentic = wlzip::constantTimeEqual(d, seq_.data(), wlzip::kMacSize);
    seq_.consume(wlzip::kMacSize);
    if (!authentic) {
        add(kind::kAuthentication, name,
            "the WinZip AES authentication code does not match: the entry's encrypted data or its code were "
            "altered");
    } else if (!plain.failure().empty()) {
        add(kind::kInflate, name, plain.failure());
    } else if (!plain.ended()) {
        add(kind::kInflate, name, "the deflate stream does not end within the entry's data");
    } else if (reportedEarlyEnd) {
        add(kind::kInflate, name, "the deflate stream ends before the entry's data does");
        authentic = false;
    }
    return Next::Go;
}

}  // namespace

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
    if (!dir.found)
        problems.add(kind::kIncomplete, path,
                     sprintf("the archive has no central directory (the run did not close it: a forced exit, or the "
                             "copy was cut short); %d entries were read from their local headers",
                             result.entries));
    return {};
}

}  // namespace wl::verify
