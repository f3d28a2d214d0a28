#include "daemon/vendors/probing/cli_version_range.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

struct RangeCase {
  std::string version;
  std::optional<std::string> ranges;
  bool allowed;
};

TEST(CliVersionRangeTest, RangeListsMatchAsTheTablesSay) {
  const RangeCase cases[] = {
      // Pre-release and build parts of the version are cut before comparing;
      // a bound carrying one does not parse.
      {"1.2.3-beta.1", ">=1.2.3", true},
      {"1.2.3+build.7", "=1.2.3", true},
      {"1.2.3", ">=1.2.3-beta", false},
      {"v1.2.3", "1.2.3", true},
      {"1.2.3", "v1.2.3", false},
      // Alternatives and terms.
      {"0.9.0", ">=1.0.0 <2.0.0, =0.9.0", true},
      {"1.5.0", ">=1.0.0 <2.0.0, =0.9.0", true},
      {"2.0.0", ">=1.0.0 <2.0.0, =0.9.0", false},
      {"1.5.0", " , >=1.0.0   <=1.5.0 ,", true},
      // A missing component ranks below a present one.
      {"1.2.0", "=1.2", false},
      {"1.2.0", "1.2", false},
      {"1.2.0", ">=1.2", true},
      {"1.2", "<1.2.0", true},
      {"1.2.0.1", ">1.2.0", true},
      // Operators.
      {"1.0.0", ">1.0.0", false},
      {"1.0.0", "<=1.0.0", true},
      {"0.9.9", "<1.0.0", true},
      // A space after the operator splits it from its bound.
      {"1.5.0", ">= 1.0.0", false},
      // Empty lists and unparseable versions.
      {"1.0.0", "", false},
      {"1.0.0", "   ", false},
      {"1.0.0", std::nullopt, false},
      {"unknown", ">=0.0", false},
      {"1", ">=0.0", false},
      {"1.2.3.4.5", ">=0.0", false},
      {"1.-2", ">=0.0", false},
      {"1.2.3", ">=1.2.x", false},
      {"1.2.3", ">=99999999999.0", false},
  };
  for (const RangeCase& c : cases) {
    std::optional<std::string_view> ranges;
    if (c.ranges) ranges = *c.ranges;
    EXPECT_EQ(CliVersionAllowed(c.version, ranges), c.allowed) << c.version << " against " << c.ranges.value_or("<none>");
  }
}

TEST(CliVersionRangeTest, VersionParsingCutsPrefixAndSuffix) {
  struct Case {
    std::string text;
    std::optional<std::vector<int32_t>> parts;
  };
  const Case cases[] = {
      {"vV2.10", std::vector<int32_t>{2, 10}},
      {"1.2.3.4-rc+x", std::vector<int32_t>{1, 2, 3, 4}},
      {"1.2.", std::nullopt},
      {" 1.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = DottedVersion::TryParseVersion(c.text);
    ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.text;
    if (parsed) EXPECT_EQ(parsed->parts, *c.parts) << c.text;
  }
}

}  // namespace
}  // namespace drav
