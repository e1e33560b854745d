// Cloud-only placeholders: files and folders of cloud storage clients whose
// content is not on the disk. Opening or reading them (listing a folder)
// makes the client download them, so the collector recognises them by their
// file attributes and never opens them; the file's record then says why its
// content was withheld.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "collector/records.h"
#include "common/errors.h"
#include "common/jsonout.h"
#include "platform/cloud.h"

namespace wl::pathsafety {

// The collection's records and store (collector/records.h, collector/store.h).
using collector::File;

using platform::RecallGuard;

constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrRecallOnOpen = 0x40000;         // FILE_ATTRIBUTE_RECALL_ON_OPEN
constexpr uint32_t kAttrRecallOnDataAccess = 0x400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS

// Whether the attributes mark a placeholder (either recall bit).
inline bool isRecallAttributes(uint32_t attrs) { return (attrs & (kAttrRecallOnOpen | kAttrRecallOnDataAccess)) != 0; }

// The reason text for a placeholder, or "" when the attributes mark none.
std::string recallReason(uint32_t attributes);

// The refusal of a cloud-only or list-only place: an error of its own kind
// whose message is the reason text.
class CloudOnlyError : public ErrorImpl {
public:
    explicit CloudOnlyError(std::string reason) : reason(std::move(reason)) {}
    std::string message() const override { return reason; }
    std::string reason;
};
Error cloudOnlyError(std::string reason);
// Whether err is (or wraps) a cloud-only refusal.
bool isCloudOnlyError(const Error& err);

// The record attributes of a file whose content is withheld: always
// "content_withheld"; "list_only_drive" when drive is not empty, otherwise
// "cloud_only" (true) and "file_attributes" ("0x%08x").
Json withheldAttributes(const std::string& reason, uint32_t attributes, const std::string& drive);

// Sets the withheld-content attributes on a file's record and returns it.
File& withholdCloudOnly(File& record, const std::string& reason, uint32_t attributes, const std::string& drive);

// Turns the process-wide guard on (when the system has one) and returns the
// operation that restores the earlier setting; without a switch both do
// nothing and the protection rests on the attribute tests before each open.
std::function<void()> NoCloudRecall();

}  // namespace wl::pathsafety
