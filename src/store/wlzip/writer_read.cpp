// Reading an entry back while the archive is being written: its data found
// after its local header, decrypted, authenticated and inflated (an entry
// without encryption is CRC-checked). Tested by tests/wlzip/writer_test.cpp
// (contents read back, tampered entries refused) and tests/store/store_test.cpp.
#include "store/wlzip/writer.h"

#include <zlib.h>

#include <vector>

#include "common/endian.h"
#include "common/format.h"
#include "store/wlzip/format.h"

namespace wl::wlzip {

namespace {

constexpr size_t kReadCapHint = 64u << 20;

// A bounded piece of the archive file, read at offsets.
class SectionReader : public Reader {
public:
    SectionReader(ArchiveFile& f, uint64_t off, uint64_t n) : f_(f), off_(off), left_(n) {}
    Error read(void* buf, size_t n, size_t& got) override {
        got = 0;
        if (left_ == 0) return ErrEOF;
        if (n > left_) n = size_t(left_);
        Error err = f_.readAt(buf, n, off_, got);
        off_ += got;
        left_ -= got;
        if (err && got > 0) return {};
        if (err && err.is(ErrEOF)) return ErrEOF;
        return err;
    }

private:
    ArchiveFile& f_;
    uint64_t off_;
    uint64_t left_;
};

// Inflates a raw deflate stream from src, appending to out. Stops at the
// end of the deflate stream.
Error inflateFrom(Reader& src, std::string& out) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return newError("zip: inflate: out of memory");
    std::vector<uint8_t> in(32768);
    const size_t step = 256 * 1024;
    Error result;
    bool end = false;
    while (!end) {
        size_t got = 0;
        Error err = src.read(in.data(), in.size(), got);
        if (got == 0) {
            result = err && !err.is(ErrEOF) ? err : newError("unexpected EOF");
            break;
        }
        zs.next_in = in.data();
        zs.avail_in = uInt(got);
        while (zs.avail_in > 0 || !end) {
            size_t old = out.size();
            out.resize(old + step);
            zs.next_out = reinterpret_cast<Bytef*>(&out[old]);
            zs.avail_out = uInt(step);
            int ret = inflate(&zs, Z_NO_FLUSH);
            out.resize(old + step - zs.avail_out);
            if (ret == Z_STREAM_END) {
                end = true;
                break;
            }
            if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) {
                result = errorf("flate: corrupt input%s", zs.msg ? std::string(": ") + zs.msg : std::string());
                break;
            }
            if (ret == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out != 0)) break;
        }
        if (result) break;
    }
    inflateEnd(&zs);
    return result;
}

}  // namespace

Error Writer::Read(const std::string& name, std::string& out) {
    out.clear();
    if (closed_) return errReadClosed;
    if (Error err = finishCurrent()) return err;
    auto it = names_.find(std::string_view(name));
    if (it == names_.end()) return errNotFound;
    if (Error err = flush()) return err;
    std::string data;
    Error err = readEntry(entries_[it->second], data);
    if (err) return err;
    out = std::move(data);
    return {};
}

Error Writer::readEntry(const Entry& e, std::string& out) {
    // Where the data starts: after the local header, its name and extra.
    uint8_t lh[30];
    size_t have = 0;
    while (have < sizeof lh) {
        size_t got = 0;
        Error err = file_.readAt(lh + have, sizeof lh - have, e.offset + have, got);
        have += got;
        if (err || got == 0) {
            if (!err || err.is(ErrEOF)) return errFormat;
            return err;
        }
    }
    if (endian::load32(lh) != kLocalSig) return errFormat;
    uint64_t body = e.offset + 30 + endian::load16(lh + 26) + endian::load16(lh + 28);
    SectionReader section(file_, body, e.h.CompressedSize64);
    out.reserve(size_t(e.h.UncompressedSize64 < kReadCapHint ? e.h.UncompressedSize64 : kReadCapHint));
    if (e.h.Method == kMethodAES) {
        AESReader dec(section);
        Error err = inflateFrom(dec, out);
        // Drain to the end, where the authentication code is checked. A
        // failed check outranks whatever inflating made of altered bytes.
        std::vector<uint8_t> sink(AESReader::kChunk);
        Error drain;
        for (;;) {
            size_t got = 0;
            drain = dec.read(sink.data(), sink.size(), got);
            if (drain) break;
        }
        if (drain && !drain.is(ErrEOF)) return drain;
        return err;
    }
    if (Error err = inflateFrom(section, out)) return err;
    uLong c = crc32(0, nullptr, 0);
    for (size_t off = 0; off < out.size();) {
        size_t n = out.size() - off < (1u << 30) ? out.size() - off : (1u << 30);
        c = crc32(c, reinterpret_cast<const Bytef*>(out.data() + off), uInt(n));
        off += n;
    }
    if (uint32_t(c) != e.h.CRC32) return errChecksum;
    return {};
}

}  // namespace wl::wlzip
