// Reads an archive the store finished back: every entry's name and plain
// contents, in the archive's order (decrypted, authenticated, inflated).
#pragma once

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../wlzip/testutil.h"
#include "common/io.h"
#include "store/wlzip/aes.h"

namespace wl {
namespace {

// Reads a finished archive: every entry's name and plain contents, in
// order (decrypted, authenticated and inflated).
std::vector<std::pair<std::string, std::string>> readArchive(const std::string& z) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : wltest::readDirectory(z).entries) {
        // The data begins after the fixed 30 bytes of the local header, the name and the extra
        // field, whose lengths stand at 26 and 28. With a 1-byte name and an 11-byte extra field
        // that is offset + 42.
        size_t body = e.offset + 30 + wltest::le16(z, e.offset + 26) + wltest::le16(z, e.offset + 28);
        struct Src : Reader {
            std::string_view d;
            Error read(void* buf, size_t n, size_t& got) override {
                got = std::min(n, d.size());
                if (got == 0) return ErrEOF;
                std::memcpy(buf, d.data(), got);
                d.remove_prefix(got);
                return {};
            }
        } src;
        // The view ends at csize, so the reader meets the end of input where the entry's stored
        // data ends.
        src.d = std::string_view(z).substr(body, e.csize);
        wlzip::AESReader dec(src);
        auto [deflated, err] = wltest::drain(dec);
        if (err) throw std::runtime_error(err.message());
        std::string plain;
        z_stream zs{};
        // Negative window bits select raw deflate, since zip entries hold it without a zlib
        // header.
        inflateInit2(&zs, -15);
        zs.next_in = reinterpret_cast<Bytef*>(deflated.data());
        zs.avail_in = uInt(deflated.size());
        int ret;
        // Z_OK asks for another round, also when the output buffer was filled exactly. Cut input
        // ends the loop with another code, and the check throws once inflateEnd has freed zlib's
        // memory.
        do {
            char o[65536];
            zs.next_out = reinterpret_cast<Bytef*>(o);
            zs.avail_out = sizeof o;
            ret = inflate(&zs, Z_NO_FLUSH);
            plain.append(o, sizeof o - zs.avail_out);
        } while (ret == Z_OK);
        inflateEnd(&zs);
        if (ret != Z_STREAM_END) throw std::runtime_error("inflate failed");
        out.emplace_back(e.name, plain);
    }
    return out;
}

// Gives the first of several entries with the same name. The marker sets an absent entry apart
// from an empty one.
std::string find(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& name) {
    for (const auto& [n, c] : entries)
        if (n == name) return c;
    return "<missing>";
}

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> r;
    for (const auto& e : entries) r.push_back(e.first);
    return r;
}

}  // namespace
}  // namespace wl
