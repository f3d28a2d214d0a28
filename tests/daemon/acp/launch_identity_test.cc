/*
 * Covers the names one launch gives its MCP servers, and the counters of launches and failures. An
 * identity is built either from three given identifiers, which makes the names predictable here,
 * or by ForLaunch, which draws fresh ones. Suffixes are the identifier's 32 digits without dashes,
 * and the deny name carries one even when the others do not.
 */
#include "daemon/acp/launch_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "daemon/acp/acp_metrics.h"

namespace drav {
namespace {

// `prefix` followed by 32 lower-case hexadecimal digits.
bool IsSuffixed(std::string_view name, std::string_view prefix) {
  // The length is checked together with the prefix, so the rest is exactly 32 characters when its
  // digits are examined; upper-case digits fail.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 32) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

json::Guid G(std::string_view text) { return json::Guid::Parse(text).value(); }

// The version digit of this identifier is c, not 4, and it is still accepted: FromGuids does not
// insist on version 4.
const json::Guid kA = G("01234567-89ab-cdef-0123-456789abcdef");
const json::Guid kB = G("11111111-2222-4333-8444-555555555555");
const json::Guid kC = G("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

TEST(LaunchIdentityTest, SuffixedNamesCarryTheirOwnIdentifiers) {
  // The arguments feed the result channel, the deny name and the allowlisted servers in that
  // order, so each expected suffix below shows which identifier it came from.
  const LaunchIdentity identity = LaunchIdentity::FromGuids(kA, kB, kC, true).value();
  EXPECT_EQ(identity.ResultChannelCanonicalId(), "drav-flow-result");
  EXPECT_EQ(identity.ResultChannelWireName(), "drav-flow-result-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(identity.UnmatchableMcpName(), "drav-deny-11111111222243338444555555555555");
  EXPECT_EQ(identity.AllowlistWireName("drav-review-context"),
            "drav-review-context-aaaaaaaabbbb4ccc8dddeeeeeeeeeeee");
  EXPECT_EQ(identity.ToString(),
            "LaunchIdentity { ResultChannelCanonicalId = drav-flow-result, ResultChannelWireName = "
            "drav-flow-result-0123456789abcdef0123456789abcdef, UnmatchableMcpName = "
            "drav-deny-11111111222243338444555555555555 }");

  // Equality sees the allowlist suffix that the text form hides.
  const LaunchIdentity other = LaunchIdentity::FromGuids(kA, kB, G("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee0"), true).value();
  EXPECT_EQ(identity, LaunchIdentity::FromGuids(kA, kB, kC, true).value());
  EXPECT_NE(identity, other);
  EXPECT_EQ(identity.ToString(), other.ToString());
}

TEST(LaunchIdentityTest, UnsuffixedKeepsNamesButNeverTheDenyName) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(false);
  EXPECT_EQ(identity.ResultChannelWireName(), "drav-flow-result");
  EXPECT_EQ(identity.AllowlistWireName("drav-review-context"), "drav-review-context");
  // The deny name has to match no real server, so it stays random even when suffixes are switched
  // off.
  EXPECT_TRUE(IsSuffixed(identity.UnmatchableMcpName(), "drav-deny-"));

  const LaunchIdentity first = LaunchIdentity::ForLaunch(true);
  const LaunchIdentity second = LaunchIdentity::ForLaunch(true);
  EXPECT_TRUE(IsSuffixed(first.ResultChannelWireName(), "drav-flow-result-"));
  // A version 4 identifier.
  EXPECT_EQ(first.ResultChannelWireName()[17 + 12], '4');
  EXPECT_NE(first.ResultChannelWireName(), second.ResultChannelWireName());
}

TEST(LaunchIdentityTest, RefusesGuessableOrReusedIdentifiers) {
  const json::Guid zero;
  // A default identifier is refused in each of the three positions, and so is every pair of equal
  // ones. With a shared identifier, one name of the launch would reveal the suffix of another.
  const std::vector<std::array<json::Guid, 3>> refused = {
      {zero, kB, kC}, {kA, zero, kC}, {kA, kB, zero}, {kA, kA, kC}, {kA, kB, kA}, {kA, kB, kB},
  };
  for (const auto& [r, d, a] : refused) {
    auto identity = LaunchIdentity::FromGuids(r, d, a, true);
    ASSERT_TRUE(identity.has_error());
    EXPECT_EQ(identity.error().code, ErrorReason::kInvalidOperation);
    EXPECT_TRUE(identity.error().message.starts_with("Refusing to build a launch identity"));
  }
}

TEST(AcpMetricsTest, CountsByNameAndTag) {
  // The counters belong to the whole process and other tests may have raised them, so the test
  // compares differences from these first readings.
  const uint64_t handshake = AcpMetrics::Read(AcpMetrics::kFailures, "stage", "handshake");
  const uint64_t launches = AcpMetrics::Read(AcpMetrics::kLaunches);
  AcpMetrics::RecordFailure("handshake");
  AcpMetrics::RecordFailure("handshake");
  AcpMetrics::RecordLaunch();
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kFailures, "stage", "handshake"), handshake + 2);
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kLaunches), launches + 1);
  // Reading a tag that was not recorded gives zero.
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kFailures, "stage", "other"), 0u);
}

}  // namespace
}  // namespace drav
