/*
 * Walks the registry's name rows and checks that the traits table, indexed by an id's numeric
 * value, and the lookup by vendor string lead to the same row.
 */
#include "core/harness/hosted_vendor_traits.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

// A row out of place would hand one vendor another's traits.
TEST(HostedVendorTraitsTest, EachVendorIdFindsItsOwnRow) {
  for (const HarnessNameRow& names : kHarnessNameRows) {
    SCOPED_TRACE(std::string(names.vendor_id));
    EXPECT_EQ(kHostedVendorTraits[static_cast<size_t>(names.id)].harness, names.id);
    EXPECT_EQ(HostedVendorTraits::Of(names.vendor_id).harness, names.id);
  }
}

TEST(HostedVendorTraitsTest, AnIdTheRegistryDoesNotKnowHasNoTraits) {
  // Matching is exact, so a capital letter or a trailing space is enough to miss. A miss gives a
  // value with these flags off, not an error.
  for (std::string_view vendor : {"", "Claude", "claude ", "unknown"}) {
    SCOPED_TRACE(std::string(vendor));
    const HostedVendorTraits traits = HostedVendorTraits::Of(vendor);
    EXPECT_FALSE(traits.pins_session_id || traits.certifies_installed_version || traits.reads_start_dialogs ||
                 traits.compacts_on_command || traits.titles_in_transcript || traits.logs_typed_input ||
                 traits.warms_judge || traits.spool_barrier);
  }
  EXPECT_TRUE(HostedVendorTraits::Of("claude").pins_session_id);
  EXPECT_TRUE(HostedVendorTraits::Of("cursor").spool_barrier);
}

}  // namespace
}  // namespace drav
