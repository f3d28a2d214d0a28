// The hub relay records against golden fixtures: every member in declaration
// order, nothing left out but an envelope's turn and dispatch ids.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/contracts/relay_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::ReadsAndWritesBack;

TEST(RelayRecordFixturesTest, InteractionRecordsRoundTrip) {
  const auto permission =
      ReadsAndWritesBack<AcpInteractionRequest>("acp_interaction_request.permission.hub.json", json::HubOptions());
  ASSERT_TRUE(permission.options);
  EXPECT_EQ(permission.options->size(), 3u);
  EXPECT_EQ(permission.options->at(1).description, "for this session");
  ASSERT_TRUE(permission.tool_input);
  EXPECT_NE(permission.tool_input->text().find("1.50"), std::string::npos) << "raw JSON keeps its digits";

  const auto question =
      ReadsAndWritesBack<AcpInteractionRequest>("acp_interaction_request.elicitation.hub.json", json::HubOptions());
  ASSERT_TRUE(question.options);
  EXPECT_TRUE(question.options->empty()) << "an empty list is [], not null";
  EXPECT_EQ(question.min_selections, 1);
  EXPECT_TRUE(question.is_multi_select);

  const auto resolution =
      ReadsAndWritesBack<AcpInteractionResolution>("acp_interaction_resolution.hub.json", json::HubOptions());
  EXPECT_EQ(resolution.decision.selected_option_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resolution.decision.selected_option_labels, std::nullopt);

  const auto notice = ReadsAndWritesBack<AcpAutoApprovalNotice>("acp_auto_approval_notice.hub.json", json::HubOptions());
  EXPECT_EQ(notice.tool_call_id, std::nullopt);
}

TEST(RelayRecordFixturesTest, PermissionRelayRecordsRoundTrip) {
  const auto request = ReadsAndWritesBack<HostedPermissionRequest>("hosted_permission_request.hub.json",
                                                                   json::HubOptions());
  EXPECT_EQ(request.tool_input->text(), R"("rm -rf build")") << "a string input stays a string";
  const auto settlement = ReadsAndWritesBack<RespondToPermissionRequest>("respond_to_permission_request.hub.json",
                                                                         json::HubOptions());
  EXPECT_EQ(settlement.settled_by, "daemon");
  EXPECT_EQ(MakePermissionSettlement("s-1", "r-1",
                                     PermissionDecision{.behavior = "cancel",
                                                        .updated_input = settlement.updated_input,
                                                        .message = "stays local"},
                                     "daemon"),
            settlement);
}

TEST(RelayRecordFixturesTest, EnvelopesAndBatchesRoundTrip) {
  const auto usage = ReadsAndWritesBack<AcpEventEnvelope>("acp_event_envelope.turn.hub.json", json::HubOptions());
  EXPECT_EQ(usage.turn_id, "turn-9");
  EXPECT_EQ(usage.dispatch_id, std::nullopt);
  EXPECT_EQ(usage.usage_cached_input_tokens, std::nullopt) << "an empty count is null, not 0";
  const auto batch =
      ReadsAndWritesBack<std::vector<AcpEventEnvelope>>("acp_session_events.batch.hub.json", json::HubOptions());
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].kind, "session_started");
  EXPECT_EQ(batch[0].repo_remote_url, "https://github.com/acme/tool");
}

}  // namespace
}  // namespace drav
