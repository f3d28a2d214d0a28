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

  auto command = json::Read<LaunchAgentCommand>(
                     R"({"review":{"owner":"o","repo":"r","pr_number":7}})", hub)
                     .value();
  EXPECT_EQ(command.review, (ReviewLaunchInfo{.owner = "o", .repo = "r", .pr_number = 7}));
}

// The hand-off and resume-in-place blocks: every member written in order,
// nulls included; the hub matches names without regard to case, the contract
// only exactly.
TEST(LaunchCommandContractTest, HandOffAndResumeInPlaceBlocks) {
  const auto hub = json::HubOptions();
  const std::string start =
      R"({"source_session_id":"src","start_sha":"abc","checkout":"CreateBranch","branch":"feature",)"
      R"("local_branch_sha":null,"source":"Branch","detach_reason":"None","pull_request_number":7,)"
      R"("head_is_fork":false,"head_owner":null,"head_repo":null})";
  const std::string source =
      R"({"session_id":"src","title":"Fix it","owner_display":null,"repo_owner":"o","repo_name":"r",)"
      R"("branch":"feature","pull_request_number":7,"pull_request_title":null,"first_prompt":"go",)"
      R"("last_prompt":null})";
  const std::string handoff = R"({"start":)" + start + R"(,"source":)" + source + R"(,"session_commits":["abc"]})";
  const std::string in_place =
      R"({"source_session_id":"s","directory":"/w","reservation_token":"t","account_id":null,"config_dir":"/c"})";
  const LaunchAgentCommand command =
      json::Read<LaunchAgentCommand>(R"({"handoff":)" + handoff + R"(,"resume_in_place":)" + in_place + "}", hub)
          .value();
  ASSERT_TRUE(command.handoff);
  EXPECT_EQ(command.handoff->start.start_sha, "abc");
  EXPECT_EQ(command.handoff->start.pull_request_number, 7);
  EXPECT_EQ(command.handoff->source.repo_owner, "o");
  EXPECT_EQ(command.handoff->session_commits, std::vector<std::string>{"abc"});
  EXPECT_EQ(command.resume_in_place,
            (ResumeInPlaceLaunch{.source_session_id = "s", .directory = "/w", .reservation_token = "t",
                                 .account_id = std::nullopt, .config_dir = "/c"}));
  EXPECT_EQ(json::Write(*command.handoff).value(), handoff);
  EXPECT_EQ(json::Write(*command.resume_in_place).value(), in_place);

  // Absent blocks stay absent; the hub reads "Start" and "SOURCE_SESSION_ID".
  EXPECT_FALSE(json::Read<LaunchAgentCommand>("{}", hub).value().handoff);
  const auto cased = json::Read<HandoffLaunch>(R"({"Start":{"SOURCE_SESSION_ID":"src"}})", hub).value();
  EXPECT_EQ(cased.start.source_session_id, "src");
  const auto exact = json::Read<HandoffLaunch>(R"({"Start":{"SOURCE_SESSION_ID":"src"}})");
  EXPECT_TRUE(!exact || exact->start.source_session_id.empty());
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
