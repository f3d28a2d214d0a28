#include "daemon/acp/kiro/kiro_reviewer_trust_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/acp/acp_permission_presets.h"

namespace drav {
namespace {

AcpMcpServerSpec TrustedServer(std::string name) {
  AcpMcpServerSpec server;
  server.name = std::move(name);
  return server;
}

// The built-in tools first, then each server's unattended-safe tools in
// ordinal order, under the server's wire name in this launch; the admission
// admits exactly these entries.
TEST(KiroReviewerTrustListTest, TrustedToolsAreTheBuiltInsAndEachServersSafeTools) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(true);
  const std::string channel = identity.ResultChannelWireName();
  const std::string sessions = identity.AllowlistWireName("drav-sessions");

  Result<std::vector<std::string>> alone = KiroReviewerTrustList::BuildArgv({TrustedServer(channel)}, identity);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(*alone, (std::vector<std::string>{"--trust-tools", "fs_read,thinking,@" + channel + "/send_flow_message,@" +
                                                                   channel + "/submit_review_result"}));
  EXPECT_EQ(*KiroReviewerTrustList::BuildArgv({}, identity),
            (std::vector<std::string>{"--trust-tools", "fs_read,thinking"}));

  Result<std::vector<std::string>> both =
      KiroReviewerTrustList::NamespacedEntries({TrustedServer(channel), TrustedServer(sessions)}, identity);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 14u);
  EXPECT_EQ((*both)[2], "@" + sessions + "/get_connection");
  EXPECT_EQ(both->back(), "@" + sessions + "/search_sessions");
  EXPECT_TRUE(std::is_sorted(both->begin() + 2, both->end()));

  Result<ToolKindSet> admitted =
      KiroReviewerTrustList::AdmittedFor({TrustedServer(channel), TrustedServer(sessions)}, identity);
  ASSERT_TRUE(admitted.has_value());
  ToolKindSet expected(both->begin(), both->end());
  expected.insert({"fs_read", "thinking"});
  EXPECT_EQ(*admitted, expected);
}

// A server whose wire name no review-flow id has in this launch fails the
// launch: a plain id under a suffixed launch, an unknown server, and a
// server of the table that lists no unattended-safe tools.
TEST(KiroReviewerTrustListTest, AServerOutsideTheTableFailsTheLaunch) {
  const LaunchIdentity suffixed = LaunchIdentity::ForLaunch(true);
  const LaunchIdentity plain = LaunchIdentity::ForLaunch(false);
  EXPECT_TRUE(KiroReviewerTrustList::ToolsFor(TrustedServer("drav-review"), plain).has_value());
  for (const std::string& name : {std::string("drav-review"), std::string("github"), std::string("drav-pages")}) {
    SCOPED_TRACE(name);
    Result<std::vector<std::string>> argv = KiroReviewerTrustList::BuildArgv(
        {TrustedServer(suffixed.ResultChannelWireName()), TrustedServer(name)}, suffixed);
    ASSERT_FALSE(argv.has_value());
    EXPECT_EQ(argv.error().code, ErrorReason::kInvalidOperation);
    EXPECT_EQ(argv.error().message,
              "kiro_reviewer_trust_list_unknown_server: injected MCP server '" + name +
                  "' has no entry in the review-flow unattended-safe tool table, so its tools cannot be trusted. "
                  "Failing the launch rather than injecting a server whose first tool call would wedge the round.");
  }
}

}  // namespace
}  // namespace drav
