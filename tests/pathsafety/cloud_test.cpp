// Placeholder recognition, reason texts, record attributes and the recall
// guard.
#include <gtest/gtest.h>

#include "collector/pathsafety/cloud.h"
#include "common/jsonout.h"
#include "platform/override.h"

using namespace wl;
using namespace wl::pathsafety;

namespace {

TEST(Cloud, RecallReasons) {
    struct Case {
        uint32_t attrs;
        const char* text;
    } cases[] = {
        {0x20, ""},
        {0x10, ""},
        {0x400 | 0x20, ""},  // a reparse point alone is no placeholder
        {0x400020,
         "cloud-only file (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): its content is not on this device, reading it would "
         "download it (issue #103)"},
        {0x40020,
         "cloud-only file (FILE_ATTRIBUTE_RECALL_ON_OPEN): its content is not on this device, opening it would "
         "download it (issue #103)"},
        {0x440000,
         "cloud-only file (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): its content is not on this device, reading it would "
         "download it (issue #103)"},
        {0x400010,
         "cloud-only directory (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): not entered, listing it would fetch its entries "
         "from the cloud (issue #103)"},
        {0x40010,
         "cloud-only directory (FILE_ATTRIBUTE_RECALL_ON_OPEN): not entered, opening it would fetch its entries from "
         "the cloud (issue #103)"},
    };
    for (const auto& c : cases) EXPECT_EQ(recallReason(c.attrs), c.text) << std::hex << c.attrs;
}

TEST(Cloud, WithheldRecordAttributes) {
    std::string reason = recallReason(0x400020);
    collector::File r;
    EXPECT_EQ(&withholdCloudOnly(r, reason, 0x400020, ""), &r);
    EXPECT_EQ(jsonCompact(r.Attributes),
              "{\"cloud_only\":true,\"content_withheld\":\"" + reason + "\",\"file_attributes\":\"0x00400020\"}");

    // A placeholder on a list-only drive is recorded with the drive, not as
    // cloud-only; attributes already on the record stay.
    collector::File l;
    l.Attributes["stat_size"] = 7;
    withholdCloudOnly(l, "cloud or virtual drive: on G:", 0x400020, "G");
    EXPECT_EQ(jsonCompact(l.Attributes),
              "{\"content_withheld\":\"cloud or virtual drive: on G:\",\"list_only_drive\":\"G\",\"stat_size\":7}");
    // On the whole record, the attributes are written with the file.
    EXPECT_NE(jsonCompact(l.toJSON()).find("\"attributes\":{\"content_withheld\""), std::string::npos);
}

TEST(Cloud, CloudOnlyErrorCarriesItsReason) {
    Error e = cloudOnlyError("on G:, listed only");
    EXPECT_EQ(e.message(), "on G:, listed only");
    EXPECT_TRUE(isCloudOnlyError(wrap(e, "C:\\x")));
    EXPECT_FALSE(isCloudOnlyError(newError("on G:, listed only")));
}

TEST(Cloud, RecallGuard) {
    platform::ScopedOverride cloudCalls(platform::cloud());
    // The build's own guard: the system offers no switch, both do nothing.
    std::function<void()> restore = NoCloudRecall();
    ASSERT_TRUE(restore);
    restore();

    // A system with a switch: it is set, and restored to the earlier value.
    int setting = 5;
    platform::cloud().recallGuardSet = [&] {
        RecallGuard g{true, setting};
        setting = 1;
        return g;
    };
    platform::cloud().recallGuardRestore = [&](int previous) { setting = previous; };
    restore = NoCloudRecall();
    EXPECT_EQ(setting, 1);
    restore();
    EXPECT_EQ(setting, 5);
}

}  // namespace
