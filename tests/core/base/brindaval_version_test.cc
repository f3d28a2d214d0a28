#include "core/base/brindaval_version.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(BrindavalVersionTest, DisplayDropsBuildMetadata) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.4.2+abc123", "1.4.2"}, {"1.4.2", "1.4.2"}, {"2.0.0-beta.1+build.7+x", "2.0.0-beta.1"}, {"", ""}};
  for (const auto& [version, display] : cases) EXPECT_EQ(BrindavalVersion::Display(version), display) << version;
}

}  // namespace
}  // namespace drav
