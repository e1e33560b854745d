// Tested by tests/files/copykeys_test.cpp.
#include "collector/files/copykeys.h"

#include <chrono>

#include "collect/log.h"
#include "collector/files/filecollect.h"
#include "common/digest.h"
#include "common/format.h"
#include "common/paths.h"

namespace wl::files {

std::function<int64_t()> copyClock = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
};

namespace {

const char* const kWithheldAttrs[] = {"content_withheld", "size_cap", "cloud_only", "file_attributes",
                                      "list_only_drive"};

// A path key folds the letter case; a real-path key keeps it, since the
// system reports one final path for every spelling of one file and
// different ones for names that differ only in case in a case-sensitive
// directory.
std::string key(char kind, const std::string& path) {
    std::string k(1, kind);
    k.push_back('\0');
    k += kind == 'p' ? paths::lowerASCII(path) : path;
    return k;
}

bool isRealKey(const std::string& k) { return k.size() > 1 && k[0] == 'r' && k[1] == '\0'; }

std::string realKeyOf(const std::vector<std::string>& keys) {
    for (const std::string& k : keys)
        if (isRealKey(k)) return k;
    return {};
}

// Whether an entry met under a key is the file now at path: a real-path key
// says so; a path key (letter case folded) only when the path is the same
// exactly, or both real paths are known and equal, or both identities are.
bool sameFile(FileContext& ctx, const std::string& key, const std::string& srcpath, std::string_view realKey,
              const std::string& path, const std::string& pathRealKey) {
    if (isRealKey(key) || srcpath == path) return true;
    if (!realKey.empty() && realKey == pathRealKey) return true;
    if (!ctx.fileIdentity) return false;
    std::string id = ctx.fileIdentity(path);
    return !id.empty() && id == ctx.fileIdentity(srcpath);
}

void ensureAttributes(File& record) {
    if (!record.Attributes.is_object()) record.Attributes = Json::object();
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

namespace {

const char* const kDigestNames[] = {"MD5", "SHA-1", "SHA-256"};
const size_t kDigestSizes[] = {16, 20, 32};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: it would not come back the same
}

}  // namespace

KeptDigests::KeptDigests(const Json& hashes) {
    bool ok = hashes.is_object() && hashes.size() == 3;
    size_t at = 0;
    for (size_t d = 0; ok && d < 3; d++) {
        auto it = hashes.find(kDigestNames[d]);
        ok = it != hashes.end() && it->is_string();
        if (!ok) break;
        const std::string& hex = it->get_ref<const std::string&>();
        ok = hex.size() == 2 * kDigestSizes[d];
        for (size_t i = 0; ok && i < kDigestSizes[d]; i++) {
            int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            bytes_[at + i] = uint8_t(hi << 4 | lo);
        }
        at += kDigestSizes[d];
    }
    three_ = ok;
    if (!ok) other_ = std::make_unique<const std::string>(hashes.is_object() ? hashes.dump() : std::string("{}"));
}

Json KeptDigests::toJSON() const {
    if (!three_) {
        if (!other_) return Json::object();
        Json j = Json::parse(*other_, nullptr, false);
        return j.is_object() ? j : Json::object();
    }
    Json out = Json::object();
    size_t at = 0;
    for (size_t d = 0; d < 3; d++) {
        out[kDigestNames[d]] = hexLower(bytes_.data() + at, kDigestSizes[d]);
        at += kDigestSizes[d];
    }
    return out;
}

std::string pathCopyKey(const std::string& path) { return key('p', path); }

CopyKeyFunc foldedCopyKeys(std::function<std::string(const std::string&)> resolver) {
    return [resolver = std::move(resolver)](const std::string& path) {
        std::vector<std::string> keys{pathCopyKey(path)};
        std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        if (resolver && last.find(':') == std::string::npos) {
            std::string real = resolver(path);
            if (!real.empty()) keys.push_back(key('r', real));
        }
        return keys;
    };
}

std::vector<std::string> copyKeysOf(FileContext& ctx, const std::string& path) {
    if (!ctx.copyKeys) return {};
    return ctx.copyKeys(path);
}

SourceStamp newSourceStamp(int64_t size, int64_t modTime) {
    SourceStamp s;
    s.size = size;
    s.mtimeSec = floorDiv(modTime, 1000000000);
    s.mtimeNs = modTime - s.mtimeSec * 1000000000;
    return s;
}

const CopiedFile* copiedBefore(FileContext& ctx, const std::string& path, const std::vector<std::string>& keys) {
    std::string realKey = realKeyOf(keys);
    for (const std::string& k : keys) {
        auto it = ctx.memory.copied.find(k);
        if (it == ctx.memory.copied.end()) continue;
        const CopiedFile& c = *it->second;
        if (sameFile(ctx, k, c.srcpath, c.realKey(), path, realKey)) return &c;
    }
    return nullptr;
}

bool earlierCopy(FileContext& ctx, File& record, const std::string& path, const std::vector<std::string>& keys,
                 const SourceStamp& stamp) {
    const CopiedFile* earlier = copiedBefore(ctx, path, keys);
    if (earlier == nullptr) return false;
    if (earlier->stamp == stamp) {
        reuseCopy(record, *earlier);
        return true;
    }
    if (skipCopiedFile(ctx, record, path, keys, earlier)) return true;
    ensureAttributes(record);
    record.Attributes["changed_since_copy"] =
        Json{{"artifact", *earlier->artifact}, {"path", earlier->srcpath}, {"export_path", earlier->exportPath}};
    return false;
}

File& reuseCopy(File& record, const CopiedFile& earlier) {
    ensureAttributes(record);
    record.Size = earlier.size;
    record.ExportPath = earlier.exportPath;
    record.Hashes = earlier.hashes.toJSON();
    record.Attributes["duplicate_of"] = Json{{"artifact", *earlier.artifact}, {"path", earlier.srcpath}};
    return record;
}

void rememberCopy(FileContext& ctx, const std::vector<std::string>& keys, const File& record, const std::string& path,
                  size_t errorsBefore, const SourceStamp& stamp) {
    if (keys.empty() || record.ExportPath.empty() || record.Errors.size() != errorsBefore) return;
    if (record.Attributes.is_object()) {
        auto it = record.Attributes.find("copy_failed");
        if (it != record.Attributes.end() && *it == true) return;
    }
    CopiedFile c;
    if (!ctx.memory.lastArtifact || *ctx.memory.lastArtifact != record.Artifact)
        ctx.memory.lastArtifact = std::make_shared<const std::string>(record.Artifact);
    c.artifact = ctx.memory.lastArtifact;
    c.srcpath = path;
    c.exportPath = record.ExportPath;
    c.size = record.Size;
    c.hashes = KeptDigests(record.Hashes);
    c.stamp = stamp;
    c.at = copyClock();
    size_t length = 0;
    for (const std::string& k : keys) length += k.size();
    c.keyText.reserve(length);
    for (const std::string& k : keys) {
        if (isRealKey(k) && c.realLen == 0) {
            c.realAt = uint32_t(c.keyText.size());
            c.realLen = uint32_t(k.size());
        }
        c.keyText += k;
    }
    auto shared = std::make_shared<const CopiedFile>(std::move(c));
    // Each key views the new entry's text; one that an earlier entry held
    // is taken out first, since its view is of the earlier entry's text.
    size_t at = 0;
    for (const std::string& k : keys) {
        std::string_view view(shared->keyText.data() + at, k.size());
        at += k.size();
        ctx.memory.copied.erase(view);
        ctx.memory.copied.emplace(view, shared);
    }
}

File& rememberWithheld(FileContext& ctx, File& record, const std::string& path, const std::vector<std::string>& keys) {
    if (!record.Attributes.is_object()) return record;
    WithheldFile w;
    w.artifact = record.Artifact;
    w.srcpath = path;
    w.realKey = realKeyOf(keys);
    for (const char* name : kWithheldAttrs) {
        auto it = record.Attributes.find(name);
        if (it != record.Attributes.end()) w.attrs[name] = *it;
    }
    auto t = record.Attributes.find("content_truncated");
    if (t != record.Attributes.end() && t->is_string())
        w.attrs["content_withheld"] = sprintf("%s copied only part of it: %s", record.Artifact, t->get<std::string>());
    if (w.attrs.empty()) return record;
    ctx.memory.withheld[pathCopyKey(path)] = w;
    for (const std::string& k : keys) ctx.memory.withheld[k] = w;
    return record;
}

const WithheldFile* withheldBefore(FileContext& ctx, const std::string& path, const std::vector<std::string>& keys) {
    std::string realKey = realKeyOf(keys);
    std::vector<std::string> all{pathCopyKey(path)};
    all.insert(all.end(), keys.begin(), keys.end());
    for (const std::string& k : all) {
        auto it = ctx.memory.withheld.find(k);
        if (it == ctx.memory.withheld.end()) continue;
        const WithheldFile& w = it->second;
        if (sameFile(ctx, k, w.srcpath, w.realKey, path, realKey)) return &w;
    }
    return nullptr;
}

bool skipCopiedFile(FileContext& ctx, File& record, const std::string& path, const std::vector<std::string>& keys,
                    const CopiedFile* earlier) {
    if (!ctx.skipCopied) return false;
    if (earlier != nullptr) {
        logf("%s: changed since %s copied it, not copied again (skip_copied)", path, *earlier->artifact);
        notCopiedAgain(record, *earlier);
        return true;
    }
    const WithheldFile* w = withheldBefore(ctx, path, keys);
    if (w == nullptr) return false;
    logf("%s: %s recorded it without (complete) content, not copied (skip_copied)", path, w->artifact);
    withheldAgain(record, *w);
    return true;
}

File& notCopiedAgain(File& record, const CopiedFile& earlier) {
    double sizeNow = record.Size;
    std::string modifiedNow = record.Mtime;
    reuseCopy(record, earlier);
    std::string copiedAt = collector::rfc3339Nano(earlier.at);
    std::string copiedModified = collector::rfc3339(earlier.stamp.mtimeSec, earlier.stamp.mtimeNs);
    record.Attributes["not_copied_again"] = Json{
        {"artifact", *earlier.artifact},
        {"path", earlier.srcpath},
        {"export_path", earlier.exportPath},
        {"copied_at", copiedAt},
        {"copied_size", earlier.stamp.size},
        {"copied_modified", copiedModified},
        {"size_now", static_cast<int64_t>(sizeNow)},
        {"modified_now", modifiedNow},
        {"reason", sprintf("already copied by %s at %s; changed since, not copied again (skip_copied)",
                           *earlier.artifact, copiedAt)},
    };
    return record;
}

File& withheldAgain(File& record, const WithheldFile& earlier) {
    ensureAttributes(record);
    for (auto& [k, v] : earlier.attrs.items()) record.Attributes[k] = v;
    record.Attributes["withheld_by"] = Json{
        {"artifact", earlier.artifact},
        {"path", earlier.srcpath},
        {"reason", sprintf("%s recorded it without its (complete) content; not copied by this skip_copied source "
                           "either",
                           earlier.artifact)},
    };
    return record;
}

}  // namespace wl::files
