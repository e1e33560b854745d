// Tested by tests/files/sizecap_test.cpp.
#include "collector/files/sizecap.h"

#include <algorithm>

#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/collector.h"
#include "collector/files/filecollect.h"
#include "common/format.h"

namespace wl::files {

namespace {

// Refusals of one source that are logged one by one.
constexpr int64_t kLoggedRefusals = 20;

const char* const kSizeCapNote =
    "files of this source were recorded without content (attributes.content_withheld, attributes.size_cap) or "
    "copied only up to the cap (attributes.content_truncated); with max_total the files are copied newest first, "
    "so the withheld ones are the oldest";
const char* const kTruncationNote =
    "the pattern matched more paths than the limit: the walk is breadth-first and stopped at the limit, so the "
    "kept paths are the shallowest; deeper paths (and part of the deepest level reached) are missing";
const char* const kQueueLimitNote =
    "the walk of the pattern stopped when more directories were waiting to be listed than the limit (queue_limit): "
    "the kept paths are those found until then; the directories still waiting, and everything below them, are "
    "missing";
const char* const kUnreadableNote =
    "directories below the pattern's start that could not be listed (e.g. permission denied) were skipped: their "
    "contents are missing from the collection, not absent on the device";

bool stopForInterrupt(const std::string& kind, const std::string& artifact, size_t i, size_t n) {
    if (!Interrupted()) return false;
    logf("%s %s: interrupted, %d of %d not collected", kind, artifact, n - i, n);
    return true;
}

}  // namespace

int64_t SizeCap::left() const {
    if (maxSize <= 0 && maxTotal <= 0) return -1;
    int64_t l = -1;
    if (maxSize > 0) l = maxSize;
    if (maxTotal > 0) {
        int64_t rest = std::max<int64_t>(0, maxTotal - used);
        l = l < 0 ? rest : std::min(l, rest);
    }
    return l;
}

std::optional<SizeCap> newSizeCap(const artifacts::Attributes& attrs) {
    SizeCap c;
    if (attrs.MaxSize.bytes > 0) c.maxSize = attrs.MaxSize.bytes;
    if (attrs.MaxTotal.bytes > 0) {
        c.maxTotal = attrs.MaxTotal.bytes;
        c.fill = attrs.MaxTotalFill;
    }
    if (c.maxSize == 0 && c.maxTotal == 0) return std::nullopt;
    c.fileLimit = c.left();
    return c;
}

std::string capWords(int64_t size) {
    std::string text = artifacts::ByteSize(size).String();
    const std::string bytes = " bytes";
    if (text.size() >= bytes.size() && text.compare(text.size() - bytes.size(), bytes.size(), bytes) == 0) return text;
    return sprintf("%s (%d bytes)", text, size);
}

std::string capText(int64_t size) { return size == 0 ? std::string("none") : capWords(size); }

CapVerdict admit(SizeCap* cap, int64_t n) {
    if (cap == nullptr) return {};
    if (cap->maxSize > 0 && n > cap->maxSize) {
        cap->overSize++;
        cap->overSizeBytes += n;
        return {"larger than this source's max_size " + capWords(cap->maxSize) + " (issue #124)", "max_size"};
    }
    if (cap->maxTotal > 0 && n > cap->maxTotal) {
        cap->overTotal++;
        cap->overTotalBytes += n;
        return {"larger than this source's whole max_total " + capWords(cap->maxTotal) + " (issue #124)", "max_total"};
    }
    if (cap->maxTotal > 0 && (cap->full || n > cap->maxTotal - cap->used)) {
        if (!cap->fill) cap->full = true;
        cap->overTotal++;
        cap->overTotalBytes += n;
        return {"over this source's max_total " + capWords(cap->maxTotal) +
                    ": the newer files of the source took it (issue #124)",
                "max_total"};
    }
    cap->fileLimit = cap->left();
    return {};
}

Error CapReader::read(void* buf, size_t n, size_t& got) {
    got = 0;
    if (left_ > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
        Error err = src_.read(buf, want, got);
        left_ -= static_cast<int64_t>(got);
        cap_.used += static_cast<int64_t>(got);
        return err;
    }
    // At the limit: one probe byte tells whether the source holds more.
    char probe;
    size_t one = 0;
    Error err = src_.read(&probe, 1, one);
    if (one == 0) return err;
    over_ = true;
    return ErrEOF;
}

Reader& cappedReader(SizeCap* cap, Reader& src, CapReaders& readers) {
    if (cap == nullptr) return src;
    readers.push_back(std::make_unique<CapReader>(src, *cap, cap->fileLimit));
    return *readers.back();
}

File& markCut(SizeCap* cap, File& record, const CapReaders& readers) {
    if (cap == nullptr || readers.empty()) return record;
    const CapReader& last = *readers.back();
    if (!last.over()) return record;
    cap->truncated++;
    record.Attributes["content_truncated"] = sprintf(
        "the file grew past this source's size cap during the copy: the copy holds its first %d bytes "
        "(issue #124)",
        last.limit());
    record.AddError(sprintf("copy truncated at %d bytes by the size cap of the source", last.limit()));
    return record;
}

File& withholdBySize(FileContext& ctx, File& record, const std::string& path, const std::string& refusal,
                     const std::string& capName) {
    if (ctx.capping && ctx.capping->overSize + ctx.capping->overTotal <= kLoggedRefusals)
        logf("%s: content not copied, %s", path, refusal);
    record.Attributes["content_withheld"] = refusal;
    record.Attributes["size_cap"] = capName;
    return record;
}

void endSizeCap(FileContext& ctx, const std::string& artifact) {
    std::optional<SizeCap> cap = std::move(ctx.capping);
    ctx.capping.reset();
    if (!cap) return;
    logf(
        "FILE %s: size cap (max_size %s, max_total %s): copied %d file(s), %d bytes; withheld %d file(s) over "
        "max_size (%d bytes), %d over max_total (%d bytes); truncated %d",
        artifact, capText(cap->maxSize), capText(cap->maxTotal), cap->copied, cap->used, cap->overSize,
        cap->overSizeBytes, cap->overTotal, cap->overTotalBytes, cap->truncated);
    if (cap->overSize + cap->overTotal + cap->truncated <= 0) return;
    OrderedJson rec = OrderedJson::object();
    std::string id = "size-cap--" + collector::newUUID();
    rec["id"] = id;
    rec["type"] = "size_cap";
    rec["artifact"] = artifact;
    if (cap->maxSize != 0) rec["max_size"] = cap->maxSize;
    if (cap->maxTotal != 0) rec["max_total"] = cap->maxTotal;
    rec["copied"] = cap->copied;
    rec["copied_bytes"] = cap->used;
    rec["over_max_size"] = cap->overSize;
    rec["over_max_size_bytes"] = cap->overSizeBytes;
    rec["over_max_total"] = cap->overTotal;
    rec["over_max_total_bytes"] = cap->overTotalBytes;
    rec["truncated"] = cap->truncated;
    rec["note"] = kSizeCapNote;
    if (Error err = ctx.store->InsertStruct(artifact, id, rec)) logf("could not insert struct: %s", err);
}

Error collectNewestFirst(FileContext& ctx, const std::string& artifact, const artifacts::Source& expanded,
                         const std::string& kind, std::vector<std::optional<File>>& out) {
    struct Pending {
        size_t index;
        std::string srcpath;
        File file;
        fs::FileInfo info;
        bool ready;
    };
    const auto& paths = expanded.Attributes.Paths;
    const size_t n = paths.size();
    out.clear();
    std::vector<Pending> pending;
    size_t examined = 0;
    for (size_t i = 0; i < n; ++i) {
        if (stopForInterrupt(expanded.Type, artifact, i, n)) break;
        SourceStat st = statSource(ctx, artifact, true, collector::fsPath(paths[i]));
        examined = i + 1;
        if (!st.record) continue;
        bool ready = st.copyAllowed && st.info.has_value();
        pending.push_back({i, st.path, std::move(*st.record), st.info.value_or(fs::FileInfo{}), ready});
    }
    out.resize(examined);
    // A total order, so that the same files are copied in the same order on
    // every run: ready files newest first, ties by path, then position.
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        if (a.ready != b.ready) return a.ready;
        if (!a.ready) return a.index < b.index;
        if (a.info.modTime != b.info.modTime) return a.info.modTime > b.info.modTime;
        if (a.srcpath != b.srcpath) return a.srcpath < b.srcpath;
        return a.index < b.index;
    });
    for (size_t k = 0; k < pending.size(); ++k) {
        if (stopForInterrupt(expanded.Type, artifact, k, pending.size())) break;
        Pending& p = pending[k];
        logf("Collect %s %s", kind, p.srcpath);
        if (p.ready) p.file = storeContents(ctx, std::move(p.file), p.srcpath, p.info);
        out[p.index] = p.file;
        if (Error err = ctx.store->InsertStruct(p.file.Artifact, p.file.ID, p.file.toJSON()))
            return errorf("could not insert struct: %v", err);
    }
    return {};
}

void storeGlobTruncation(collector::Store* store, const std::string& artifact, const std::string& pattern, int64_t kept,
                         int64_t limit, bool queueLimit) {
    if (store == nullptr) return;
    OrderedJson rec = OrderedJson::object();
    std::string id = "glob-truncation--" + collector::newUUID();
    rec["id"] = id;
    rec["type"] = "glob_truncation";
    rec["artifact"] = artifact;
    rec["pattern"] = pattern;
    rec["kept"] = kept;
    rec["limit"] = limit;
    if (queueLimit) rec["queue_limit"] = true;
    rec["note"] = queueLimit ? kQueueLimitNote : kTruncationNote;
    if (Error err = store->InsertStruct(artifact, id, rec)) logf("could not insert struct: %s", err);
    if (auto* r = dynamic_cast<collector::TruncationRecorder*>(store))
        r->RecordTruncation(artifact, pattern, kept, limit);
}

void storeGlobUnreadable(collector::Store* store, const std::string& artifact, const std::string& pattern,
                         int64_t count, const std::vector<std::string>& sample) {
    if (store == nullptr) return;
    OrderedJson rec = OrderedJson::object();
    std::string id = "glob-unreadable--" + collector::newUUID();
    rec["id"] = id;
    rec["type"] = "glob_unreadable";
    rec["artifact"] = artifact;
    rec["pattern"] = pattern;
    rec["count"] = count;
    OrderedJson s = OrderedJson::array();
    for (const auto& p : sample) s.push_back(p);
    rec["sample"] = s;
    rec["note"] = kUnreadableNote;
    if (Error err = store->InsertStruct(artifact, id, rec)) logf("could not insert struct: %s", err);
    if (auto* r = dynamic_cast<collector::UnreadableRecorder*>(store))
        r->RecordUnreadable(artifact, pattern, count, sample);
}

}  // namespace wl::files
