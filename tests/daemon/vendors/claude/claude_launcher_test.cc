#include "daemon/vendors/claude/claude_launcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "core/config/binary_probe.h"
#include "core/json/values.h"
#include "daemon/config/daemon_config.h"
#include "core/logging/log.h"
#include "core/mcp/review_launch_builder.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/harness_registry_fixture.h"

namespace drav {
namespace {

using Args = std::vector<std::string>;

class ClaudeLauncherTest : public ::testing::Test {
 protected:
  ClaudeLauncherTest() {
    std::filesystem::create_directories(dir_ / "bin");
    config_.paths.binaries = std::make_shared<const BinaryProbe>(Args{dir_ / "bin"});
    harnesses_ = testing_support::TestHarnessRegistry(*config_.paths.binaries, dir_ / "home");
  }

  ClaudeLauncher Launcher() const { return ClaudeLauncher(config_, harnesses_, Logger("test")); }

  testing_support::TempDir dir_;
  DaemonConfig config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
};

TEST_F(ClaudeLauncherTest, IsAvailableOnlyWhenTheConfiguredProgramIsExecutable) {
  ClaudeLauncher launcher = Launcher();
  EXPECT_FALSE(launcher.IsAvailable());
  const std::string on_path = dir_ / "bin/claude";
  testing_support::WriteText(on_path, "#!/bin/sh\n");
  EXPECT_FALSE(launcher.IsAvailable());
  ASSERT_EQ(chmod(on_path.c_str(), 0700), 0);
  EXPECT_TRUE(launcher.IsAvailable());
  config_.programs.claude_path = "claude-nightly";
  EXPECT_FALSE(launcher.IsAvailable());
  // Without a program on PATH, the desktop app's verified copy serves.
  ASSERT_EQ(unlink(on_path.c_str()), 0);
  config_.programs.claude_path = "claude";
  EXPECT_FALSE(launcher.IsAvailable());
  const std::filesystem::path build = dir_ / "home/Applications/Claude/claude-code/2.0.1/b1";
  std::filesystem::create_directories(build / "claude.app/Contents/MacOS");
  testing_support::WriteText(build / ".verified", "");
  testing_support::WriteText(build / "claude.app/Contents/MacOS/claude", "#!/bin/sh\n");
  ASSERT_EQ(chmod((build / "claude.app/Contents/MacOS/claude").c_str(), 0700), 0);
  EXPECT_TRUE(launcher.IsAvailable());
}

TEST_F(ClaudeLauncherTest, InteractiveArgumentsFollowTheirFixedOrder) {
  ClaudeLauncher launcher = Launcher();
  struct Case {
    const char* name;
    RuntimeStartContext context;
    Args expected;
  };
  const auto with = [](auto change) { return RuntimeStartContext{.work = WorkLocation::kOwnedWorktree}.With(change); };
  const Case cases[] = {
      {"nothing set", with([](RuntimeStartContext&) {}), {}},
      {"everything",
       with([](RuntimeStartContext& c) {
         c.resume_session_id = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
         c.pinned_session_id = "ignored-when-resuming";
         c.permission_mode = "plan";
         c.effort = "high";
         c.model = "opus";
         c.prompt = "fix the build";
       }),
       {"--resume", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "--permission-mode", "plan", "--effort", "high", "--model",
        "opus", "--", "fix the build"}},
      {"resume id that is no GUID",
       with([](RuntimeStartContext& c) { c.resume_session_id = "named-session"; }),
       {"--resume", "named-session"}},
      {"pinned id unchanged",
       with([](RuntimeStartContext& c) { c.pinned_session_id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9"; }),
       {"--session-id", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"}},
      {"default model in any case, empty strings",
       with([](RuntimeStartContext& c) {
         c.model = "Default";
         c.effort = "";
         c.prompt = "";
       }),
       {}},
  };
  for (const Case& c : cases) {
    LauncherArgs args = *launcher.BuildArgs(c.context);
    EXPECT_EQ(args.args, c.expected) << c.name;
    EXPECT_FALSE(args.mcp_config_path) << c.name;
  }
}

// A pull-request review gets its plan's configuration, prompt and the review
// server's read-only tools; a review-flow reviewer the result channel and
// its allowlisted servers, clamped when its hooks cannot report.
TEST_F(ClaudeLauncherTest, ReviewArgumentsPerKind) {
  config_.hub.server_url = "https://drav.example";
  config_.programs.brindaval_path = "/opt/drav/bin/drav";
  ClaudeLauncher launcher = Launcher();
  auto plan = std::make_shared<ReviewLaunchPlan>();
  plan->mcp_config_path = "/tmp/drav-review-0123.json";
  plan->system_prompt = "Explain acme/widgets#42";
  const std::string review_tools =
      "mcp__drav-review__get_file_context,mcp__drav-review__get_pr_summary,mcp__drav-review__get_transcript,"
      "mcp__drav-review__list_pr_files,mcp__drav-review__list_sessions,mcp__drav-review__search_context";
  const std::string flow_tools = "mcp__drav-flow-result__send_flow_message,mcp__drav-flow-result__submit_review_result";
  const std::string sessions_config =
      R"({"mcpServers":{"drav-flow-result":{"command":"/opt/drav/bin/drav","args":["mcp","flow-result"],)"
      R"("env":{"DRAV_URL":"https://drav.example","DRAV_FLOW_AGENT_ID":"r1"}},)"
      R"("drav-sessions":{"command":"/opt/drav/bin/drav","args":["mcp","sessions"],)"
      R"("env":{"DRAV_URL":"https://drav.example"}}}})";
  const std::string all_sessions_tools =
      "mcp__drav-sessions__get_connection,mcp__drav-sessions__get_declared_plans,mcp__drav-sessions__get_eval_report,"
      "mcp__drav-sessions__get_session_evals,mcp__drav-sessions__get_session_summary,"
      "mcp__drav-sessions__get_session_transcript,mcp__drav-sessions__get_turn,mcp__drav-sessions__list_eval_runs,"
      "mcp__drav-sessions__list_repo_plans,mcp__drav-sessions__list_repo_sessions,mcp__drav-sessions__list_turns,"
      "mcp__drav-sessions__search_sessions";
  const std::string clamped = "Agent,Edit,MultiEdit,Write,NotebookEdit,Bash,PowerShell";
  const auto with = [](auto change) { return RuntimeStartContext{.work = WorkLocation::kOwnedWorktree}.With(change); };
  struct Case {
    const char* name;
    RuntimeStartContext context;
    Args expected;
    std::optional<std::string> mcp_config_path;
  };
  const Case cases[] = {
      {"pull-request review: no session, effort or prompt",
       with([&](RuntimeStartContext& c) {
         c.is_review = true;
         c.review_launch = plan;
         c.pinned_session_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
         c.effort = "high";
         c.model = "opus";
         c.prompt = "review it";
       }),
       {"--mcp-config", "/tmp/drav-review-0123.json", "--system-prompt", "Explain acme/widgets#42", "--permission-mode",
        "auto", "--allowedTools", review_tools, "--model", "opus"},
       "/tmp/drav-review-0123.json"},
      {"borrowed review flow: no permission mode, every editing tool refused",
       with([](RuntimeStartContext& c) {
         c.agent_id = "r1";
         c.is_review_flow = true;
         c.work = WorkLocation::kBorrowedCwd;
         c.mcp_allowlist = Args{"drav-sessions", "drav-sessions", "drav-nothing", "drav-flows"};
         c.prompt = "go";
       }),
       {"--strict-mcp-config", "--mcp-config", sessions_config, "--allowedTools", flow_tools + "," + all_sessions_tools,
        "--disallowedTools", clamped, "--", "go"},
       std::nullopt},
      {"owned review flow whose hooks do not report",
       with([](RuntimeStartContext& c) {
         c.agent_id = "r1";
         c.is_review_flow = true;
         c.pinned_session_id = "p1";
         c.effort = "low";
       }),
       {"--session-id", "p1", "--permission-mode", "dontAsk", "--strict-mcp-config", "--mcp-config",
        R"({"mcpServers":{"drav-flow-result":{"command":"/opt/drav/bin/drav","args":["mcp","flow-result"],)"
        R"("env":{"DRAV_URL":"https://drav.example","DRAV_FLOW_AGENT_ID":"r1"}}}})",
        "--allowedTools", flow_tools, "--disallowedTools", clamped, "--effort", "low"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    LauncherArgs args = *launcher.BuildArgs(c.context);
    EXPECT_EQ(args.args, c.expected) << c.name;
    EXPECT_EQ(args.mcp_config_path, c.mcp_config_path) << c.name;
  }
  // Without a server URL or the tool's command the reviewer gets no servers.
  config_.hub.server_url = " ";
  EXPECT_EQ(Launcher().ReviewFlowMcpConfig(cases[1].context), R"({"mcpServers":{}})");
}

TEST_F(ClaudeLauncherTest, OnlyAnOwnedWorktreeIsPreparedAndABorrowedReviewFlowIsRefused) {
  ClaudeLauncher launcher = Launcher();
  RuntimeStartContext flow;
  flow.is_review_flow = true;
  flow.work = WorkLocation::kBorrowedCwd;
  Result<void> refused = launcher.Prepare(flow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, PtyRuntimeReason::kLaunchRefused);
  EXPECT_EQ(refused.error().message,
            "Claude borrowed review flows are not certified; retry with an owned review worktree.");

  // Borrowed and in-place launches write nothing into their directory.
  const std::string checkout = dir_ / "checkout";
  std::filesystem::create_directories(checkout);
  for (const WorkLocation work : {WorkLocation::kBorrowedCwd, WorkLocation::kInPlace}) {
    RuntimeStartContext context;
    context.work = work;
    context.worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo::Borrowed(checkout));
    context.source_repo_path = checkout;
    context.tools = Args{"Bash(ls)"};
    EXPECT_TRUE(launcher.Prepare(context));
  }
  EXPECT_TRUE(testing_support::ListNames(checkout).empty());
}

namespace files {

boost::json::object ReadObject(const std::filesystem::path& path) {
  return boost::json::parse(testing_support::ReadText(path)).as_object();
}

std::pair<int64_t, int64_t> MTime(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

}  // namespace files

class ClaudeLauncherPrepareTest : public ClaudeLauncherTest {
 protected:
  ClaudeLauncherPrepareTest()
      : repo_(sandbox_.InitRepo("repo")), wt_(sandbox_.root() / "wt"), paths_(dir_ / "home", std::nullopt) {
    sandbox_.Git(repo_, {"worktree", "add", "--detach", wt_.string()});
    config_.paths.config_root = ConfigRoot(dir_ / "config");
    context_.agent_id = "a1";
    context_.work = WorkLocation::kOwnedWorktree;
    WorktreeInfo worktree;
    worktree.path = wt_.string();
    context_.worktree = std::make_shared<const WorktreeInfo>(worktree);
    context_.source_repo_path = repo_.string();
  }

  void WriteUserConfig(const std::string& text, mode_t mode) {
    testing_support::WriteText(paths_.ClaudeJson(), text);
    ASSERT_EQ(::chmod(paths_.ClaudeJson().c_str(), mode), 0);
  }

  testing_support::GitSandbox sandbox_;
  std::filesystem::path repo_;
  std::filesystem::path wt_;
  ClaudePaths paths_;
  RuntimeStartContext context_;
};

// A real repository and `git worktree add`: the worktree gets the
// repository's local Claude settings, its project link, the person's MCP
// servers without their secrets, pre-trust and the launch's tool rules; a
// second launch leaves the person's file alone; the clean-up removes the
// link and the review configuration only.
TEST_F(ClaudeLauncherPrepareTest, ReadiesAnOwnedWorktreeAndCleanupUndoesTheLaunchFiles) {
  sandbox_.WriteFile(repo_ / ".claude/settings.json", R"({"model":"opus"})");
  std::filesystem::create_directories(paths_.ProjectDir(repo_.string()));
  testing_support::WriteText(paths_.ProjectDir(repo_.string()) + "/s1.jsonl", "{}\n");
  WriteUserConfig(R"({"numStartups":3,"projects":{")" + repo_.string() +
                      R"(":{"mcpServers":{"notes":{"command":"notes-mcp","args":["--fast"],)"
                      R"("env":{"TOKEN":"s3cret"},"headers":{"Authorization":"Bearer x"}}}}}})",
                  0644);
  context_.tools = Args{"Bash(npm test)", "Bash(npm test)", "Read"};
  ClaudeLauncher launcher = Launcher();
  ASSERT_TRUE(launcher.Prepare(context_));

  EXPECT_EQ(testing_support::ReadText(wt_ / ".claude/settings.json"), R"({"model":"opus"})");
  ASSERT_TRUE(testing_support::IsSymlink(paths_.ProjectDir(wt_.string())));
  EXPECT_TRUE(std::filesystem::exists(paths_.ProjectDir(wt_.string()) + "/s1.jsonl"));

  const boost::json::object mcp = files::ReadObject(wt_ / ".mcp.json");
  EXPECT_EQ(boost::json::serialize(mcp), R"({"mcpServers":{"notes":{"command":"notes-mcp","args":["--fast"]}}})");
  EXPECT_EQ(testing_support::ModeBits(wt_ / ".mcp.json"), 0600u);

  EXPECT_EQ(testing_support::ModeBits(paths_.ClaudeJson()), 0644u);
  const boost::json::object user = files::ReadObject(paths_.ClaudeJson());
  EXPECT_EQ(user.at("numStartups"), 3);
  EXPECT_EQ(user.at("hasSeenAutoDefaultNudge"), true);
  EXPECT_EQ(user.at("projects").at(wt_.string()).at("hasTrustDialogAccepted"), true);

  const boost::json::object settings = files::ReadObject(wt_ / ".claude/settings.local.json");
  EXPECT_EQ(settings.at("enableAllProjectMcpServers"), true);
  EXPECT_EQ(boost::json::serialize(settings.at("enabledMcpjsonServers")), R"(["notes"])");
  EXPECT_EQ(boost::json::serialize(settings.at("permissions").at("allow")), R"j(["Bash(npm test)","Read"])j");
  // No temporary is left beside the files written.
  for (const std::string& name : testing_support::ListNames(dir_ / "home")) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }

  // A second launch for the trusted worktree does not rewrite the person's
  // file.
  const auto written = files::MTime(paths_.ClaudeJson());
  ASSERT_TRUE(launcher.Prepare(context_));
  EXPECT_EQ(files::MTime(paths_.ClaudeJson()), written);

  const std::string review_file = dir_ / "drav-review-test.json";
  testing_support::WriteText(review_file, "{}");
  launcher.Cleanup(LauncherCleanup{.work = WorkLocation::kOwnedWorktree,
                                   .worktree = context_.worktree,
                                   .account = nullptr,
                                   .mcp_config_path = review_file});
  EXPECT_FALSE(std::filesystem::exists(review_file));
  EXPECT_FALSE(testing_support::IsSymlink(paths_.ProjectDir(wt_.string())));
  EXPECT_FALSE(std::filesystem::exists(paths_.ProjectDir(wt_.string())));
  EXPECT_TRUE(std::filesystem::exists(paths_.ProjectDir(repo_.string()) + "/s1.jsonl"));
}

// The person's configuration that does not parse is never replaced; a real
// project directory of the worktree is neither linked over nor removed.
TEST_F(ClaudeLauncherPrepareTest, LeavesAnUnreadableUserConfigAndARealProjectDirectoryAlone) {
  std::filesystem::create_directories(paths_.ProjectDir(repo_.string()));
  std::filesystem::create_directories(paths_.ProjectDir(wt_.string()));
  WriteUserConfig("{\"projects\": {", 0600);
  ClaudeLauncher launcher = Launcher();
  ASSERT_TRUE(launcher.Prepare(context_));
  EXPECT_EQ(testing_support::ReadText(paths_.ClaudeJson()), "{\"projects\": {");
  EXPECT_FALSE(std::filesystem::exists(wt_ / ".mcp.json"));
  EXPECT_FALSE(testing_support::IsSymlink(paths_.ProjectDir(wt_.string())));
  launcher.Cleanup(LauncherCleanup{.work = WorkLocation::kOwnedWorktree, .worktree = context_.worktree});
  EXPECT_TRUE(std::filesystem::is_directory(paths_.ProjectDir(wt_.string())));

  // A person without a configuration file gets an owner-only one.
  ASSERT_EQ(::unlink(paths_.ClaudeJson().c_str()), 0);
  ASSERT_TRUE(launcher.Prepare(context_));
  EXPECT_EQ(testing_support::ModeBits(paths_.ClaudeJson()), 0600u);
  EXPECT_EQ(files::ReadObject(paths_.ClaudeJson()).at("projects").at(wt_.string()).at("hasTrustDialogAccepted"),
            true);
}

TEST(ClaudeReviewerModelResolverTest, AcceptsWellFormedIdsOfOneFamily) {
  struct Case {
    std::string requested;
    ReviewerModelResolution expected;
  };
  const Case cases[] = {
      {" Claude-Opus-4-1 ", {"accept", "claude-opus-4-1", "Claude-Opus-4-1", "claude/opus", std::nullopt}},
      {"claude-3-5-sonnet-latest",
       {"accept", "claude-3-5-sonnet-latest", "claude-3-5-sonnet-latest", "claude/sonnet", std::nullopt}},
      {"sonnet", {"accept", "sonnet", "sonnet", "claude/sonnet", std::nullopt}},
      {"claude-sonnetic", {"unavailable", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"sonnet-4", {"unavailable", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"claude-opus-haiku", {"unavailable", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"claude opus", {"invalid", std::nullopt, std::nullopt, std::nullopt, "malformed_model_id"}},
      {"  ", {"invalid", std::nullopt, std::nullopt, std::nullopt, "malformed_model_id"}},
      {std::string(201, 'a'), {"invalid", std::nullopt, std::nullopt, std::nullopt, "malformed_model_id"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClaudeReviewerModelResolver::Shared()->Resolve(c.requested), c.expected) << c.requested;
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
  ClaudeLauncher launcher = Launcher();
  LauncherArgs kept = *launcher.BuildPassthrough({}, {"-c", "--permission-mode", "plan"});
  EXPECT_EQ(kept.args, (Args{"-c", "--permission-mode", "plan"}));
  EXPECT_FALSE(kept.session_id);
  EXPECT_EQ(kept.permission_mode, "plan");

  LauncherArgs fresh = *launcher.BuildPassthrough({}, {"--model", "opus"});
  ASSERT_EQ(fresh.args.size(), 4u);
  EXPECT_EQ(fresh.args[0], "--session-id");
  EXPECT_TRUE(json::Guid::Parse(fresh.args[1]));
  EXPECT_EQ(fresh.session_id, fresh.args[1]);
  EXPECT_EQ(fresh.args[1], json::Guid::Parse(fresh.args[1])->ToString());  // lower-case, hyphenated
  EXPECT_NE(launcher.BuildPassthrough({}, {})->session_id, fresh.session_id);
}

}  // namespace
}  // namespace drav
