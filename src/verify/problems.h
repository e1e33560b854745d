// What verification found wrong, by kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wl::verify {

// The kinds of problem, each a short word that the summary, the report and
// the tests use.
namespace kind {
inline constexpr const char* kIncomplete = "incomplete";  // no central directory: the archive was not closed
inline constexpr const char* kStructure = "structure";    // headers, directory or end records wrong or misplaced
inline constexpr const char* kTruncated = "truncated";    // the file ends inside an entry
inline constexpr const char* kPassword = "password";      // the password verifier does not match
inline constexpr const char* kAuthentication = "authentication";  // the WinZip AES authentication code does not match
inline constexpr const char* kInflate = "inflate";                // the deflate stream is broken
inline constexpr const char* kSize = "size";                      // recorded sizes differ from the data
inline constexpr const char* kCrc = "crc";  // the AE-1 CRC-32 differs from the data, or an AE-2 CRC field is not 0
inline constexpr const char* kUnsupported = "unsupported";  // an entry this reader cannot decode
inline constexpr const char* kRecord = "record";            // a record does not parse or names itself wrongly
inline constexpr const char* kDigest = "digest";            // a file record's digest differs from the stored content
inline constexpr const char* kExport = "export";            // an entry a record names is missing or damaged
inline constexpr const char* kCount = "count";              // entry counts differ from the log's
inline constexpr const char* kCustody = "custody";          // the archive's SHA-256 or size differs from the log's
inline constexpr const char* kLog = "log";                  // a line the check needs is missing from the log
}  // namespace kind

struct Problem {
    std::string kind;
    std::string where;  // the entry name, or the file
    std::string message;
};

class Problems {
public:
    void add(std::string kind, std::string where, std::string message) {
        counts_[kind]++;
        list_.push_back({std::move(kind), std::move(where), std::move(message)});
    }
    bool empty() const { return list_.empty(); }
    size_t size() const { return list_.size(); }
    const std::vector<Problem>& list() const { return list_; }
    // Number of problems of each kind, by kind name.
    const std::map<std::string, uint64_t>& counts() const { return counts_; }
    uint64_t count(const std::string& k) const {
        auto it = counts_.find(k);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    std::vector<Problem> list_;
    std::map<std::string, uint64_t> counts_;
};

}  // namespace wl::verify
