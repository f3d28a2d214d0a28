// The launch command: the all-zero form, reading on the hub, the
// sequencing triple and the posture that needs the launch-consent gate.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/contracts/launch_command_records.h"
#include "tests/support/contract_fixtures.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::GuidOf;
using testing_support::ReadsAndWritesBack;


TEST(LaunchCommandContractTest, AllZeroCommandWritesThirtySevenMembersAndReadsBack) {
  const auto hub = json::HubOptions();
  const std::string golden = ContractFixture("launch_agent_command.zero.hub.json");
  EXPECT_EQ(json::Write(LaunchAgentCommand{}, hub).value(), golden);
  EXPECT_EQ(json::Read<LaunchAgentCommand>(golden, hub).value(), LaunchAgentCommand{});
  auto only_id = json::Read<LaunchAgentCommand>(R"({"agent_id":"a1"})", hub).value();
  EXPECT_EQ(only_id, LaunchAgentCommand{.agent_id = "a1"});
  EXPECT_EQ(only_id.Sequencing(), LaunchSequencing::kNone);
}

TEST(LaunchCommandContractTest, KindReadsNamesInAnyCaseAndNumbersAndWritesTheMemberName) {
  const auto hub = json::HubOptions();
  for (std::string_view text : {R"({"kind":"reviewflow"})", R"({"KIND":"REVIEWFLOW"})", R"({"Kind":2})",
                                R"({"kind":"ReviewFlow"})"}) {
    auto command = json::Read<LaunchAgentCommand>(text, hub);
    ASSERT_TRUE(command) << text;
    EXPECT_EQ(command->kind, LaunchKind::kReviewFlow) << text;
  }
  LaunchAgentCommand review{.kind = LaunchKind::kReviewFlow};
  EXPECT_NE(json::Write(review, hub).value().find(R"("kind":"ReviewFlow")"), std::string::npos);
  for (std::string_view bad : {"null", R"({"kind":"flow"})", R"({"seq":"1"})", R"({"launch_dispatch_id":"x"})",
                               R"({"borrowed":"true"})", R"({"inactivity_bound_seconds":3000000000})"}) {
    EXPECT_FALSE(json::Read<LaunchAgentCommand>(bad, hub)) << bad;
  }
}

TEST(LaunchCommandContractTest, SequencingTripleIsNoneCompleteOrPartial) {
  const auto hub = json::HubOptions();
  struct Case {
    std::string_view text;
    LaunchSequencing expected;
  };
  for (const Case& c : {Case{"{}", LaunchSequencing::kNone},
                        Case{R"({"seq":null,"epoch":null,"command_id":null})", LaunchSequencing::kNone},
                        Case{R"({"epoch":"e","seq":1,"command_id":"c"})", LaunchSequencing::kComplete},
                        Case{R"({"epoch":"","seq":0,"command_id":""})", LaunchSequencing::kComplete},
                        Case{R"({"seq":0})", LaunchSequencing::kPartial},
                        Case{R"({"epoch":"e","command_id":"c"})", LaunchSequencing::kPartial},
                        Case{R"({"epoch":"e","seq":null,"command_id":"c"})", LaunchSequencing::kPartial},
                        Case{R"({"command_id":"c"})", LaunchSequencing::kPartial}}) {
    auto command = json::Read<LaunchAgentCommand>(c.text, hub);
    ASSERT_TRUE(command) << c.text;
    EXPECT_EQ(command->Sequencing(), c.expected) << c.text;
  }
  EXPECT_STREQ(kMalformedSequencedLaunch, "Malformed sequenced launch: partial Epoch/Seq/CommandId");
}

TEST(LaunchCommandContractTest, NestedBlocksKeepTheirShapes) {
  const auto hub = json::HubOptions();
  EXPECT_EQ(json::Write(CodexLaunchPosture{.sandbox = "read-only", .approval = "never"}, hub).value(),
            R"({"sandbox":"read-only","approval":"never"})");
  EXPECT_EQ(json::Read<CodexLaunchPosture>(R"({"sandbox":"read-only"})", hub).value(),
            CodexLaunchPosture{.sandbox = "read-only"});
  EXPECT_EQ(json::Read<ExplicitReviewerModelLaunch>(R"({"launch_model":"m"})", hub).value().report_protocol_version, 1);

  const std::string handoff = R"({"start":{"sha":"abc","n":[1,2.5,null]},"source":"x"})";
  auto command = json::Read<LaunchAgentCommand>(
                     std::string(R"({"handoff":)") + handoff + R"(,"review":{"owner":"o","repo":"r","pr_number":7},)" +
                         R"("resume_in_place":{"session":"s"}})",
                     hub)
                     .value();
  ASSERT_TRUE(command.handoff);
  EXPECT_EQ(command.handoff->text(), handoff);
  EXPECT_EQ(command.review, (ReviewLaunchInfo{.owner = "o", .repo = "r", .pr_number = 7}));
  const std::string written = json::Write(command, hub).value();
  EXPECT_NE(written.find(std::string(R"("handoff":)") + handoff + ","), std::string::npos) << written;
  EXPECT_NE(written.find(R"("resume_in_place":{"session":"s"}})"), std::string::npos) << written;
}

TEST(LaunchCommandContractTest, OnlyTheBypassingPosturesSkipApprovals) {
  auto posture = [](LaunchAgentCommand command) { return command.Posture().BypassesApprovals(); };
  EXPECT_TRUE(posture({.permission_mode = "bypassPermissions"}));
  EXPECT_TRUE(posture({.acp_permission_preset = "auto"}));
  EXPECT_TRUE(posture({.codex_posture = CodexLaunchPosture{.sandbox = "danger-full-access", .approval = "never"}}));
  EXPECT_FALSE(posture({}));
  for (std::string_view mode : {"manual", "acceptEdits", "auto", "BypassPermissions"}) {
    EXPECT_FALSE(posture({.permission_mode = std::string(mode)})) << mode;
  }
  for (std::string_view preset : {"explore", "edit", "AUTO"}) {
    EXPECT_FALSE(posture({.acp_permission_preset = std::string(preset)})) << preset;
  }
  EXPECT_FALSE(posture({.codex_posture = CodexLaunchPosture{.sandbox = "workspace-write", .approval = "never"}}));
  EXPECT_FALSE(posture({.codex_posture = CodexLaunchPosture{.sandbox = "danger-full-access", .approval = "on-request"}}));

  LaunchAgentCommand command{.agent_id = "a", .repo_path = "/r", .vendor = "codex", .kind = LaunchKind::kReview,
                             .requester_user_id = "u", .requester_is_owner = true, .requester_display = "Ann",
                             .permission_mode = "manual"};
  EXPECT_EQ(command.Posture(), (RequestedPosture{.kind = LaunchKind::kReview, .vendor = "codex", .repo_path = "/r",
                                                 .permission_mode = "manual", .requester_user_id = "u",
                                                 .requester_is_owner = true, .requester_display = "Ann"}));
}

}  // namespace
}  // namespace drav
