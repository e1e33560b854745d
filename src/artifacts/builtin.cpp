// Tested by tests/artifacts/definition_test.cpp.
#include "artifacts/builtin.h"

#include <stdexcept>
#include <string>

namespace wl::artifacts {

namespace {

// Must match STREAM_VERSION and ATTRIBUTES of tools/catgen/catgen.py.
constexpr int64_t kStreamVersion = 1;
// The values are implicit and start at 0, so kSeparator is 2 and kCmdAlternatives is 17. Inserting
// or reordering an entry renumbers those after it and changes how a stream is decoded.
enum AttributeField : int64_t {
    kNames,
    kPaths,
    kSeparator,
    kCmd,
    kArgs,
    kKeys,
    kQuery,
    kBaseObject,
    kKeyValuePairs,
    kTimeout,
    kCIM,
    kMaxSize,
    kMaxTotal,
    kMaxTotalFill,
    kSkipCopied,
    kSecret,
    kStdin,
    kCmdAlternatives,
};

// A forward-only cursor over the integers. Apart from the attribute tags nothing in the stream
// names a field, so the order of the reads is the format: swapping two of them puts values in the
// wrong members.
class Reader {
public:
    explicit Reader(const CatalogueData& d) : d_(d) {}

    int64_t next() {
        if (pos_ >= d_.codeSize) throw std::logic_error("built-in catalogue: data ends early");
        return d_.code[pos_++];
    }
    size_t count() {
        int64_t n = next();
        // Each counted element takes at least one integer, so a larger count cannot be right. It
        // is refused before a caller sizes a vector by it.
        if (n < 0 || static_cast<uint64_t>(n) > d_.codeSize) throw std::logic_error("built-in catalogue: bad count");
        return static_cast<size_t>(n);
    }
    std::string str() {
        int64_t i = next();
        // The sign is tested first, because a negative index would turn into a huge one in the
        // cast.
        if (i < 0 || static_cast<uint64_t>(i) >= d_.stringCount)
            throw std::logic_error("built-in catalogue: bad string");
        return std::string(d_.strings[i].data, d_.strings[i].size);
    }
    std::vector<std::string> list() {
        std::vector<std::string> out(count());
        for (auto& s : out) s = str();
        return out;
    }

    // Reads a count, then that many pairs of tag and value. 2, 9, 30, 13, 1 sets Timeout to 30 and
    // MaxTotalFill to true; fields without a tag keep their defaults.
    void attributes(Attributes& a) {
        for (size_t n = count(); n > 0; --n) {
            switch (next()) {
                case kNames: a.Names = list(); break;
                case kPaths: a.Paths = list(); break;
                case kSeparator: a.Separator = str(); break;
                case kCmd: a.Cmd = str(); break;
                case kArgs: a.Args = list(); break;
                case kKeys: a.Keys = list(); break;
                case kQuery: a.Query = str(); break;
                case kBaseObject: a.BaseObject = str(); break;
                case kKeyValuePairs:
                    a.KeyValuePairs.resize(count());
                    for (auto& kv : a.KeyValuePairs) {
                        kv.Key = str();
                        kv.Value = str();
                    }
                    break;
                case kTimeout: a.Timeout = next(); break;
                case kCIM: a.CIM = str(); break;
                case kMaxSize: a.MaxSize = next(); break;
                case kMaxTotal: a.MaxTotal = next(); break;
                case kMaxTotalFill: a.MaxTotalFill = next() != 0; break;
                case kSkipCopied: a.SkipCopied = next() != 0; break;
                case kSecret: a.Secret = str(); break;
                case kStdin: a.Stdin = str(); break;
                case kCmdAlternatives: a.CmdAlternatives = list(); break;
                // An unknown tag cannot be skipped: the length of its value depends on the tag.
                default: throw std::logic_error("built-in catalogue: unknown attribute");
            }
        }
    }

    std::vector<ArtifactDefinition> definitions() {
        if (next() != kStreamVersion) throw std::logic_error("built-in catalogue: data of another generator");
        std::vector<ArtifactDefinition> defs(count());
        for (auto& d : defs) {
            d.Name = str();
            d.Doc = str();
            d.Conditions = list();
            d.Provides = list();
            d.Labels = list();
            d.SupportedOs = list();
            d.Urls = list();
            // Sources come last in a definition, unlike in the struct.
            d.Sources.resize(count());
            for (auto& s : d.Sources) {
                s.Parent = str();
                s.Type = str();
                s.Conditions = list();
                s.SupportedOs = list();
                s.Provides.resize(count());
                for (auto& p : s.Provides) {
                    p.Key = str();
                    p.Regex = str();
                    p.WMIKey = str();
                }
                attributes(s.Attributes);
            }
        }
        return defs;
    }

    std::optional<Configuration> configuration() {
        // The result is dropped; the call checks the version and moves pos_ past the definitions,
        // as the configuration follows them with no offset to it.
        definitions();
        // The flag must be there even without a configuration, or next() throws.
        if (next() == 0) return std::nullopt;
        Configuration c;
        c.Artifacts = list();
        c.User = next() != 0;
        c.Case = str();
        c.OutputDir = str();
        c.VSSGenerations = next();
        return c;
    }

private:
    // Held by reference, so the data must outlive the Reader.
    const CatalogueData& d_;
    size_t pos_ = 0;
};

}  // namespace

std::vector<ArtifactDefinition> decodeCatalogue(const CatalogueData& data) { return Reader(data).definitions(); }

// A new Reader starts at position 0, so this does not depend on an earlier decodeCatalogue.
std::optional<Configuration> decodeConfiguration(const CatalogueData& data) { return Reader(data).configuration(); }

}  // namespace wl::artifacts
