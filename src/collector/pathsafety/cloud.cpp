// Tested by tests/pathsafety/cloud_test.cpp, tests/pathsafety/judge_test.cpp and tests/pathsafety/links_test.cpp.
#include "collector/pathsafety/cloud.h"

#include "common/format.h"

namespace wl::pathsafety {

// Turns the recall bits of a file's attributes into a reason text, an error kind and record
// attributes, and switches the process-wide recall guard. The reason text links the first three:
// recallReason builds it, and the same string can go into cloudOnlyError or withholdCloudOnly.
std::string recallReason(uint32_t attributes) {
    if (!isRecallAttributes(attributes)) return "";
    // The data-access bit wins when both are set: 0x440010 gives the directory text with
    // "listing", while 0x40000 alone gives the file text with "opening".
    bool onData = (attributes & kAttrRecallOnDataAccess) != 0;
    std::string name = onData ? "FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS" : "FILE_ATTRIBUTE_RECALL_ON_OPEN";
    if (attributes & kAttrDirectory)
        return "cloud-only directory (" + name + "): not entered, " + (onData ? "listing" : "opening") +
               " it would fetch its entries from the cloud (issue #103)";
    return "cloud-only file (" + name + "): its content is not on this device, " + (onData ? "reading" : "opening") +
           " it would download it (issue #103)";
}

Error cloudOnlyError(std::string reason) { return Error(std::make_shared<CloudOnlyError>(std::move(reason))); }

bool isCloudOnlyError(const Error& err) { return err.as<CloudOnlyError>() != nullptr; }

Json withheldAttributes(const std::string& reason, uint32_t attributes, const std::string& drive) {
    Json out = Json::object();
    out["content_withheld"] = reason;
    if (!drive.empty()) {
        out["list_only_drive"] = drive;
    } else {
        out["cloud_only"] = true;
        out["file_attributes"] = sprintf("0x%08x", attributes);
    }
    return out;
}

File& withholdCloudOnly(File& record, const std::string& reason, uint32_t attributes, const std::string& drive) {
    if (!record.Attributes.is_object()) record.Attributes = Json::object();
    Json add = withheldAttributes(reason, attributes, drive);
    // Merged key by key, so other attributes already on the record survive; an equal key is
    // overwritten.
    for (auto it = add.begin(); it != add.end(); ++it) record.Attributes[it.key()] = it.value();
    return record;
}

std::function<void()> NoCloudRecall() {
    RecallGuard g = platform::cloud().recallGuardSet ? platform::cloud().recallGuardSet() : RecallGuard{};
    if (!g.available) return [] {};
    int previous = g.previous;
    // The caller has to run this function, as dropping it leaves the guard switched on. Nested
    // guards must be restored in reverse order, since each one puts back the setting it found.
    return [previous] {
        if (platform::cloud().recallGuardRestore) platform::cloud().recallGuardRestore(previous);
    };
}

}  // namespace wl::pathsafety
