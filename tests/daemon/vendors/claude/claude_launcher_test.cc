#include "daemon/vendors/claude/claude_launcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/binary_probe.h"
#include "core/json/values.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/harness_registry_fixture.h"

namespace drav {
namespace {

using Args = std::vector<std::string>;

class ClaudeLauncherTest : public ::testing::Test {
 protected:
  ClaudeLauncherTest() {
    std::filesystem::create_directories(dir_ / "bin");
    config_.binaries = std::make_shared<const BinaryProbe>(Args{dir_ / "bin"});
    harnesses_ = testing_support::TestHarnessRegistry(*config_.binaries, dir_ / "home");
  }

  testing_support::TempDir dir_;
  DaemonConfig config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
};

TEST_F(ClaudeLauncherTest, IsAvailableOnlyWhenTheConfiguredProgramIsExecutable) {
  ClaudeLauncher launcher(config_, harnesses_);
  EXPECT_FALSE(launcher.IsAvailable());
  const std::string on_path = dir_ / "bin/claude";
  testing_support::WriteText(on_path, "#!/bin/sh\n");
  EXPECT_FALSE(launcher.IsAvailable());
  ASSERT_EQ(chmod(on_path.c_str(), 0700), 0);
  EXPECT_TRUE(launcher.IsAvailable());
  config_.claude_path = "claude-nightly";
  EXPECT_FALSE(launcher.IsAvailable());
  // Without a program on PATH, the desktop app's verified copy serves.
  ASSERT_EQ(unlink(on_path.c_str()), 0);
  config_.claude_path = "claude";
  EXPECT_FALSE(launcher.IsAvailable());
  const std::filesystem::path build = dir_ / "home/Applications/Claude/claude-code/2.0.1/b1";
  std::filesystem::create_directories(build / "claude.app/Contents/MacOS");
  testing_support::WriteText(build / ".verified", "");
  testing_support::WriteText(build / "claude.app/Contents/MacOS/claude", "#!/bin/sh\n");
  ASSERT_EQ(chmod((build / "claude.app/Contents/MacOS/claude").c_str(), 0700), 0);
  EXPECT_TRUE(launcher.IsAvailable());
}

TEST_F(ClaudeLauncherTest, InteractiveArgumentsFollowTheirFixedOrder) {
  ClaudeLauncher launcher(config_, harnesses_);
  struct Case {
    const char* name;
    LauncherContext context;
    Args expected;
  };
  const auto with = [](auto change) { return LauncherContext{}.With(change); };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"everything",
       with([](LauncherContext& c) {
         c.resume_session_id = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
         c.pinned_session_id = "ignored-when-resuming";
         c.permission_mode = "plan";
         c.effort = "high";
         c.model = "opus";
         c.prompt = "fix the build";
       }),
       {"--resume", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "--permission-mode", "plan", "--effort", "high", "--model",
        "opus", "--", "fix the build"}},
      {"resume id that is no GUID", with([](LauncherContext& c) { c.resume_session_id = "named-session"; }),
       {"--resume", "named-session"}},
      {"pinned id unchanged", with([](LauncherContext& c) { c.pinned_session_id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9"; }),
       {"--session-id", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"}},
      {"default model in any case, empty strings", with([](LauncherContext& c) {
         c.model = "Default";
         c.effort = "";
         c.prompt = "";
       }),
       {}},
  };
  for (const Case& c : cases) {
    LauncherArgs args = launcher.BuildArgs(c.context);
    EXPECT_EQ(args.args, c.expected) << c.name;
    EXPECT_FALSE(args.mcp_config_path) << c.name;
  }
}

TEST_F(ClaudeLauncherTest, ReviewLaunchesAreRefusedBeforeAnythingStarts) {
  ClaudeLauncher launcher(config_, harnesses_);
  EXPECT_TRUE(launcher.Prepare({}));
  for (const bool flow : {false, true}) {
    LauncherContext context;
    (flow ? context.is_review_flow : context.is_review) = true;
    Result<void> prepared = launcher.Prepare(context);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, reason::kLaunchRefused);
  }
}

TEST(ClaudeSessionArgsTest, TellsWhetherAndWhichSessionTheArgumentsSelect) {
  const std::string guid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  struct Case {
    Args arguments;
    bool selects;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{"-c"}, true, std::nullopt},
      {{"--resume", guid}, true, guid},
      {{"--session-id=" + guid}, true, guid},
      {{"-r", guid}, true, guid},
      {{"--model", "--resume", guid}, true, std::nullopt},
      {{"--", "--resume", guid}, false, std::nullopt},
      {{"--resume", guid, "--continue"}, true, std::nullopt},
      {{"--resume", "not-a-guid"}, true, std::nullopt},
      {{"--model", "opus", "x"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> id = "stale";
    EXPECT_EQ(ClaudeSessionArgs::SelectsSession(c.arguments, id), c.selects) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(id, c.id) << ::testing::PrintToString(c.arguments);
  }
}

TEST(ClaudePermissionModeArgsTest, ReadsTheSelectedMode) {
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"--permission-mode", "default"}, "manual"},
      {{"--permission-mode=acceptEdits"}, "acceptEdits"},
      {{"--model", "--permission-mode=auto"}, "plan"},
      {{"--permission-mode"}, std::nullopt},
      {{"--", "--permission-mode", "auto"}, std::nullopt},
      {{"--permission-mode", "auto", "--permission-mode", "plan"}, "plan"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(ClaudePermissionModeArgs::Selected(arguments), expected) << ::testing::PrintToString(arguments);
  }
}

// The first rule that matches decides; a borrowed launch never chooses its
// own permission mode, since it runs in the requester's checkout.
TEST(ClaudePermissionModePolicyTest, RefusesWithTheFirstMatchingRulesText) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> vendor;
    LaunchKind kind;
    bool borrowed;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {std::nullopt, "codex", LaunchKind::kReview, true, std::nullopt},
      {"auto", "codex", LaunchKind::kDefault, false,
       "permission_mode_wrong_vendor: a permission mode was supplied for vendor 'codex' — permission modes apply only "
       "to Claude launches."},
      {"auto", std::nullopt, LaunchKind::kDefault, false,
       "permission_mode_wrong_vendor: a permission mode was supplied for vendor '' — permission modes apply only to "
       "Claude launches."},
      {"auto", "Claude", LaunchKind::kReview, true,
       "permission_mode_not_overridable: PR-review launches use a fixed containment; permission mode selection "
       "applies only to interactive launches."},
      {"auto", "claude", LaunchKind::kReviewFlow, false,
       "permission_mode_not_overridable: review-flow reviewers run under their own containment posture, so a "
       "permission mode does not apply."},
      {"auto", "claude", static_cast<LaunchKind>(7), false,
       "permission_mode_not_overridable: launch kind '7' is not an interactive launch; permission mode selection "
       "applies only to interactive launches."},
      {"bypassPermissions", "claude", LaunchKind::kDefault, true,
       "permission_mode_not_overridable: a borrowed launch runs in the requester's real checkout, so a permission "
       "mode does not apply."},
      {"bypassPermissions", "claude", LaunchKind::kDefault, false, std::nullopt},
      {"acceptEdits", "claude", LaunchKind::kDefault, false, std::nullopt},
      {"AUTO", "claude", LaunchKind::kDefault, false,
       "permission_mode_invalid: unknown permission mode 'AUTO'. Valid values: manual, acceptEdits, auto, "
       "bypassPermissions."},
  };
  for (const Case& c : cases) {
    LaunchAgentCommand command;
    command.permission_mode = c.mode;
    command.vendor = c.vendor;
    command.kind = c.kind;
    command.borrowed = c.borrowed;
    EXPECT_EQ(ClaudePermissionModePolicy::RejectionReason(command), c.refusal)
        << c.mode.value_or("(none)") << " " << c.vendor.value_or("(none)");
  }
}

TEST_F(ClaudeLauncherTest, PassthroughKeepsAChosenSessionElsePinsAFreshOne) {
  ClaudeLauncher launcher(config_, harnesses_);
  LauncherArgs kept = launcher.BuildPassthrough({}, {"-c", "--permission-mode", "plan"});
  EXPECT_EQ(kept.args, (Args{"-c", "--permission-mode", "plan"}));
  EXPECT_FALSE(kept.session_id);
  EXPECT_EQ(kept.permission_mode, "plan");

  LauncherArgs fresh = launcher.BuildPassthrough({}, {"--model", "opus"});
  ASSERT_EQ(fresh.args.size(), 4u);
  EXPECT_EQ(fresh.args[0], "--session-id");
  EXPECT_TRUE(json::Guid::Parse(fresh.args[1]));
  EXPECT_EQ(fresh.session_id, fresh.args[1]);
  EXPECT_EQ(fresh.args[1], json::Guid::Parse(fresh.args[1])->ToString());  // lower-case, hyphenated
  EXPECT_NE(launcher.BuildPassthrough({}, {}).session_id, fresh.session_id);
}

}  // namespace
}  // namespace drav
