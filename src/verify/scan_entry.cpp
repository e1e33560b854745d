// Reading and checking one entry: its local header against the directory's
// record, its data (salt and verifier, the encrypted deflate stream
// authenticated, decrypted, inflated and digested, the authentication code)
// and its data descriptor, and the sizes and CRC each record gives. Tested
// by tests/verify/verify_test.cpp (damaged entries, each reported as its own
// kind) and tests/verify/verify_e2e.py (damaged copies of a real run's
// archive, and AE-2 entries with Zip64 local fields and 24-byte
// descriptors).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/digest.h"
#include "common/format.h"
#include "verify/scan_internal.h"

namespace wl::verify::scan_detail {

// Inflates one entry's plain stream and digests what comes out.
class Plain {
public:
    // The caller decides per entry whether digests are computed and content is kept; size and CRC
    // are counted in either case. A failed setup is stored in failure_, which makes feed() take
    // nothing.
    Plain(bool digests, bool keep) : keep_(keep) {
        if (digests) {
            md5_ = std::make_unique<Digest>(Digest::MD5);
            sha1_ = std::make_unique<Digest>(Digest::SHA1);
            sha256_ = std::make_unique<Digest>(Digest::SHA256);
        }
        out_.resize(kChunk);
        // The negative window size selects raw deflate, as ZIP entries carry no zlib header or
        // trailer.
        ok_ = inflateInit2(&zs_, -15) == Z_OK;
        if (!ok_) failure_ = "inflate: out of memory";
    }
    // Also correct after a failed setup: zs_ starts zeroed, and zlib answers a stream without
    // state with an error code.
    ~Plain() { inflateEnd(&zs_); }
    // Feeds deflate bytes; returns how many were taken (fewer than n when
    // the stream ended or failed within them).
    size_t feed(const uint8_t* in, size_t n) {
        if (ended_ || !failure_.empty()) return 0;
        zs_.next_in = const_cast<uint8_t*>(in);
        zs_.avail_in = uInt(n);
        // One input chunk can inflate to far more than out_ holds, so the loop goes on while the
        // output buffer comes back full, even with no input left.
        for (;;) {
            zs_.next_out = out_.data();
            zs_.avail_out = uInt(out_.size());
            int ret = inflate(&zs_, Z_NO_FLUSH);
            size_t produced = out_.size() - zs_.avail_out;
            // Taken before ret is examined, so that bytes produced by the last or the failing call
            // are counted too.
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
        // If the stream ends 400 bytes into a chunk of 1000, avail_in is 600 and 400 is returned.
        // Without a known length, data() finds the end of the entry from this number.
        return n - zs_.avail_in;
    }
    bool ended() const { return ended_; }
    const std::string& failure() const { return failure_; }
    uint64_t size() const { return size_; }
    uint32_t crc() const { return crc_; }
    // To be called once, after the last feed(), since the content is moved out. It also runs for
    // damaged entries, whose values then cover only what could be inflated; ScannedEntry::intact
    // tells the two apart.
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
        // The running value starts at 0, which is zlib's initial CRC-32.
        crc_ = uint32_t(crc32(crc_, p, uInt(n)));
        // The three digests are created together, so testing one is enough.
        if (md5_) {
            md5_->update(p, n);
            sha1_->update(p, n);
            sha256_->update(p, n);
        }
        if (keep_) {
            // content_ is never longer than the limit, so this cannot wrap. With 64 bytes of room
            // and n = 100, 64 are kept and cut_ is set, while size, CRC and digests cover all 100.
            // Content that exactly fills the limit is not marked as cut.
            size_t room = kKeepLimit - content_.size();
            if (n > room) cut_ = true;
            content_.append(reinterpret_cast<const char*>(p), std::min(n, room));
        }
    }
    // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
    // zlib's own.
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

// Expects a local signature at the current position. Go means that reading can continue right
// here, Resync that the next record has to be located by run(), and Stop that the file ended. The
// consumer also receives many damaged entries, with intact still false, but none whose local
// header is cut off.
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
    // The name and extra lengths are known only from the fixed part, so the header is requested a
    // second time in full. This fill may move the buffer, which is why p is fetched again below.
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
    // Counted once the header is complete, so unsupported and damaged entries are included.
    result.entries++;
    const std::string& name = e.name;

    bool decodable = true;
    if (x.malformed) add(kind::kStructure, name, "the local header's extra fields are malformed");
    // Bit 0 marks encryption. The method field of such an entry says only AES; the real
    // compression method is in the AES extra field, checked further down.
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

    // Differences from the directory are reported but do not stop the reading; the entry keeps the
    // name and flags of its local header.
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
    // In a local header both sizes stand at fixed places, plain first and stored at byte 8, unlike
    // in the directory, where only the needed ones are present. Each replaces its 32-bit field
    // only if that is at its maximum.
    if (x.zip64 && !descriptor && x.zip64Data.size() >= 16) {
        const auto* z = reinterpret_cast<const uint8_t*>(x.zip64Data.data());
        if (lusize == kMax32) lusize = get64(z);
        if (lcsize == kMax32) lcsize = get64(z + 8);
    }
    if (de) {
        limited = true;
        limit = de->csize;
        // With a descriptor the local header's sizes are not the final ones, so they are compared
        // only without one.
        if (!descriptor && (lcsize != de->csize || lusize != de->usize))
            add(kind::kSize, name, "the local header's sizes differ from the central directory's");
    } else if (!descriptor) {
        limited = true;
        limit = lcsize;
    }

    if (!decodable) {
        // With a known length the undecodable data is stepped over and the consumer still hears of
        // the entry. Without one there is no deflate stream to follow, so run() has to search.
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
        // The descriptor was not read, so the position is not yet at the next record.
        return Next::Resync;
    }

    Plain plain(consumer_.wantDigests(name), consumer_.keepContent(name));
    bool authentic = false;
    // Lets data() look up the keys prepared for this directory entry; it is cleared again so that
    // it applies to this call alone.
    current_ = de;
    Next r = data(e, x, flags, limit, limited, plain, authentic);
    current_ = nullptr;
    // Comes before each hand-over to the consumer, so a partly read entry also shows what was
    // inflated.
    plain.finish(e);
    if (r != Next::Go) {
        consumer_.entry(e);
        return r;
    }
    // From here on sound also silences follow-up messages: an entry already reported as damaged is
    // not reported again for sizes or a CRC that differ as a result.
    bool sound = authentic && plain.ended() && plain.failure().empty();

    // Sizes and CRC as the descriptor and the directory give them.
    if (descriptor) {
        // The longest descriptor (signature, CRC, two 8-byte sizes) and the
        // signature that follows it, or as much as the file still has.
        size_t d = seq_.fill(28);
        const uint8_t* q = seq_.data();
        // The descriptor's signature is optional in the ZIP format, so the fields start at byte 4
        // or 0.
        size_t off = d >= 4 && get32(q) == kDescriptorSig ? 4 : 0;
        // Only the width to try first: 8-byte sizes are expected with a Zip64 field or for sizes
        // that 32 bits cannot hold.
        bool wide = x.zip64 || e.compressedSize >= kMax32 || e.size >= kMax32;
        bool matched = false;
        uint32_t dcrc = 0;
        uint64_t dc = 0, du = 0;
        size_t used = 0;
        // Writers differ in the width they use, so both are tried. With the signature, need is 4 +
        // 4 + 8 = 16 bytes for the narrow form and 4 + 4 + 16 = 24 for the wide one. A form is
        // accepted only if both sizes equal what was read and a plausible record follows.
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
            // Keeps the expected form's values, for the message and for the number of bytes to
            // step over, in case neither form matches.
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
        // Consumed even when the sizes disagree, so that the walk goes on behind the descriptor.
        seq_.consume(used);
    } else if (sound && (lcsize != e.compressedSize || lusize != e.size)) {
        add(kind::kSize, name, "the local header's sizes differ from the entry's data");
        sound = false;
    } else if (sound && e.aesVersion == 1 && lcrc != e.crc) {
        add(kind::kCrc, name, "the local header's CRC-32 differs from the contents");
        sound = false;
    }
    // Only the plain size and the CRC are left to compare: data() was limited to the directory's
    // stored size and read exactly that much.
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
    // The only place that sets intact, so each earlier return leaves it false.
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
    // Also protects the subtraction of kOverhead below, which would wrap for a shorter entry.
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
    // A view into the sequence's buffer, valid only until the next fill(); the keys are therefore
    // obtained before anything more is read.
    std::string_view salt(reinterpret_cast<const char*>(seq_.data()), wlzip::kSaltSize);
    // Prepared keys are used when the directory lists the entry and take() supplies them;
    // otherwise they are derived here from the password and the salt.
    if (!ahead_ || !current_ || !ahead_->take(current_->order, seq_.data(), k)) deriveKeys(pw_, &salt, 1, &k);
    // The verifier is two bytes, so about one wrong password in 65536 passes. It spares reading
    // the data in the other cases; the authentication code at the end is the real test.
    bool verifierOk = wlzip::constantTimeEqual(k.verifier, seq_.data() + wlzip::kSaltSize, wlzip::kVerifierSize);
    seq_.consume(kHead);
    if (!verifierOk) {
        add(kind::kPassword, name,
            "the password verifier does not match: the archive was made with another password, or the salt or "
            "verifier were altered");
        // Without the right keys the deflate stream cannot be followed, so only a known length
        // leads past this entry.
        if (!limited) return Next::Resync;
        if (seq_.skip(limit - kHead) < limit - kHead) {
            add(kind::kTruncated, name, "the file ends inside the entry's data");
            return Next::Stop;
        }
        e.compressedSize = limit;
        // The skip ends at the end of the data. If a descriptor follows, it is still unread and
        // run() has to find the next record.
        return flags & 8 ? Next::Resync : Next::Go;
    }
    wlzip::WinzipCTR ctr;
    if (Error err = ctr.init(k.enc)) {
        add(kind::kUnsupported, name, err.message());
        return Next::Resync;
    }
    wlzip::HmacSha1 mac;
    // WinZip AES authenticates the encrypted bytes, so the code can be checked whether or not the
    // data inflates.
    mac.init(wlzip::HmacSha1Key(std::string_view(reinterpret_cast<const char*>(k.auth), wlzip::kAESKeySize)));

    // UINT64_MAX stands for an unknown length and is not counted down; the end of the deflate
    // stream ends the loop instead.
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
        // With a known length, remaining leaves out the authentication code: if 40 bytes are
        // buffered and 30 remain, 30 are taken and the 10-byte code stays unread.
        size_t n = std::min<uint64_t>({avail, buf.size(), remaining});
        const uint8_t* c = seq_.data();
        ctr.xorStream(buf.data(), c, n);
        size_t used = n;
        // Once the stream has ended or failed, a limited entry is still read and authenticated to
        // its end, so that altered data can be told from data stored broken.
        if (!plain.ended() && plain.failure().empty()) {
            size_t took = plain.feed(buf.data(), n);
            // Without a limit only the bytes inflate took belong to the entry. If the stream ends
            // after 400 of 1000 bytes, 400 are authenticated and consumed, and the code comes
            // next. The key stream has then run 600 bytes ahead, which does no harm because the
            // loop ends.
            if (!limited) used = took;
            if (limited && plain.ended() && took < n && !reportedEarlyEnd) {
                reportedEarlyEnd = true;
            }
        } else if (limited && plain.ended() && !reportedEarlyEnd) {
            // Reached when the stream ended exactly at the end of an earlier chunk and more data
            // follows.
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
        // The MAC gets the encrypted bytes at c, not the decrypted ones in buf.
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
    // The format stores only the first 10 of the 20 bytes of the HMAC-SHA1.
    authentic = wlzip::constantTimeEqual(d, seq_.data(), wlzip::kMacSize);
    seq_.consume(wlzip::kMacSize);
    // Tested first because altered data usually breaks inflation as well; the entry is then
    // reported once, under its cause.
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
        // The stream did end and without a failure, so entry() would otherwise count this entry as
        // sound.
        authentic = false;
    }
    // Go even after a mismatch: the data and the code were read in full, so the position behind
    // them is known.
    return Next::Go;
}

}  // namespace wl::verify::scan_detail
