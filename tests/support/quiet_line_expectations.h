#pragma once

// What a projector makes of a line it takes no events from: a rejection
// whose reason starts with the expected text, or, with none expected, no
// rejection at all. Either way the line gives no events.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/canonical_event.h"

namespace drav::testing_support {

inline void ExpectNoEventsOf(const ProjectionResult& result, std::string_view line,
                             const std::optional<std::string>& rejected) {
  EXPECT_TRUE(result.events().empty()) << line;
  if (rejected) {
    ASSERT_TRUE(result.rejected()) << line;
    EXPECT_TRUE(result.rejected()->starts_with(*rejected)) << *result.rejected();
  } else {
    EXPECT_FALSE(result.rejected()) << line << ": " << *result.rejected();
  }
}

}  // namespace drav::testing_support
