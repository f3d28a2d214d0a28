/*
 * Pins down the exact command lines that CodexLauncher produces for a Codex process, and the error
 * text of the launches it refuses. The fixture sets up a temporary home, a scripted codex program
 * and a git repository; a test puts hooks files, Codex settings or recorded listing output there
 * before making its launcher. It then adjusts the context from InRepo, hands it to Prepare or to
 * one of the Build methods, and compares the result. Argument vectors are mostly compared whole,
 * so a moved flag fails as surely as a missing one. The last test calls the MCP isolation helper
 * directly and starts no process.
 */
#include "daemon/vendors/codex/launch/codex_launcher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/git/git_runner.h"
#include "core/mcp/review_launch_builder.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/support/build_paths.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// hooks.json with `command` for the three events, plus `extra` commands for
// Stop.
std::string HooksJson(const std::string& command, const Args& extra = {}) {
  // The command is pasted in unescaped, so it must contain no double quote or backslash, or the
  // result is no longer valid JSON.
  const auto group = [](const std::string& c) {
    return R"({"hooks":[{"type":"command","command":")" + c + R"("}]})";
  };
  std::string stop = group(command);
  // Each extra command becomes a group of its own after the main one. One extra gives Stop two
  // groups while the other two events keep one.
  for (const std::string& e : extra) stop += "," + group(e);
  return R"({"hooks":{"SessionStart":[)" + group(command) + R"(],"Stop":[)" + stop + R"(],"PermissionRequest":[)" +
         group(command) + "]}}";
}

// GoogleTest constructs a new fixture for each test, so files, records and edits to config_ never
// carry over from one test to another. Within a test they stay, and loops over several cases must
// overwrite or remove them.
class CodexLauncherTest : public ::testing::Test {
 protected:
  CodexLauncherTest() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "codex-records");
    config_.paths.binaries = std::make_shared<const BinaryProbe>(Args{dir_ / "bin"});
    config_.paths.config_root = ConfigRoot(dir_ / "config");
    config_.hub.server_url = "https://drav.example";
    config_.programs.brindaval_path = "/opt/drav/bin/drav";
    // The registry is built from the probe by dereferencing config_.paths.binaries, so that
    // pointer has to be set first. Its second argument places the Codex home under the temporary
    // directory, where UserHooks() writes.
    harnesses_ = testing_support::TestHarnessRegistry(*config_.paths.binaries, dir_ / "home");
    // The stand-in codex, whose `mcp list --json` answers from its records.
    testing_support::WriteVendorFile(dir_ / "bin/codex",
                                     "#!/bin/sh\nFAKE_CODEX_DIR='" + (dir_ / "codex-records") + "' exec '" +
                                         testing_support::PythonInterpreter() + "' '" + DRAV_SOURCE_DIR +
                                         "/tests/support/fake_codex.py' \"$@\"\n",
                                     true);
    repo_ = sandbox_.InitRepo("repo");
  }

  // Every call makes a new launcher with a new inventory. A test that changes records or config_
  // between cases calls this again, so that nothing held by an earlier launcher can affect the
  // result.
  CodexLauncher Launcher() const {
    auto inventory = MakeShared<CodexMcpInventory>(harnesses_, dir_ / "bin/codex");
    return CodexLauncher(config_, harnesses_, inventory, MakeShared<GitTrackedFiles>(git_), Logger("test"));
  }

  std::string UserHooks() const { return dir_ / "home/.codex/hooks.json"; }
  void InstallUserHooks(const std::string& text) const { testing_support::WriteVendorFile(UserHooks(), text); }
  // Two record names are used below: mcp.json holds what the listing prints, and mcp.exit holds
  // its exit status as text.
  void WriteRecord(const std::string& name, const std::string& text) const {
    testing_support::WriteText(dir_ / ("codex-records/" + name), text);
  }

  // A context in the repository's own checkout (what a worktree is to the
  // launcher).
  RuntimeStartContext InRepo() const {
    // The baseline sets no model, effort, prompt, session or posture, so the flags for those
    // appear only when a test asks for them. The agent id "a1" comes back later as
    // DRAV_FLOW_AGENT_ID in the flow-result server's environment.
    RuntimeStartContext context;
    context.agent_id = "a1";
    context.worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo{.path = repo_.string()});
    context.work = WorkLocation::kOwnedWorktree;
    return context;
  }

  // Members are initialised in declaration order and destroyed in reverse, so the directory exists
  // before anything that uses it and is removed last.
  testing_support::TempDir dir_;
  DaemonConfig config_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  mutable ProcessRunner runner_;
  // Declared after runner_ because it is constructed from it. It is mutable so that the const
  // Launcher() can pass it on as a non-const object.
  mutable GitRunner git_{runner_, SystemClock()};
};

TEST_F(CodexLauncherTest, InteractiveArgumentsFollowTheirFixedOrder) {
  InstallUserHooks(HooksJson("drav hook --codex"));
  // This table renames gpt-5 to gpt-5.1. The first case therefore expects gpt-5.1, while the
  // review case at the end asks for the same model and must still get gpt-5.
  testing_support::WriteVendorFile(dir_ / "home/.codex/config.toml",
                                   "[notice.model_migrations]\n\"gpt-5\" = \"gpt-5.1\"\n");
  CodexLauncher launcher = Launcher();
  const std::string wt = repo_.string();
  struct Case {
    const char* name;
    RuntimeStartContext context;
    Args expected;
  };
  // Each change is applied to a fresh InRepo() context, so no case inherits a setting from the one
  // before it.
  const auto with = [this](auto change) { return InRepo().With(change); };
  // All six cases expect the trust bypass, because the only hooks installed are the daemon's own.
  // The two rejected efforts, one with a quote in it and one of seventeen letters, drop the effort
  // override but do not fail the launch.
  const Case cases[] = {
      {"owned worktree, everything",
       with([](RuntimeStartContext& c) {
         // A UUID in braces and capitals is normalised to bare lower case after "resume". An id
         // that is no UUID, such as "named-session" in the next case, passes through unchanged.
         c.resume_session_id = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
         c.model = "gpt-5";
         // Matched without regard to case and translated: "MAX" becomes xhigh. The value is
         // wrapped in double quotes because -c takes TOML.
         c.effort = "MAX";
         // The prompt comes last, behind "--", so that text starting with a dash is not read as an
         // option.
         c.prompt = "fix the build";
       }),
       {"resume", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "--cd", wt, "--sandbox", "workspace-write",
        "--ask-for-approval", "on-request", "--dangerously-bypass-hook-trust", "-m", "gpt-5.1", "-c",
        "model_reasoning_effort=\"xhigh\"", "--no-alt-screen", "--", "fix the build"}},
      {"borrowed, default model, effort auto",
       with([](RuntimeStartContext& c) {
         // A borrowed directory turns the sandbox from workspace-write to read-only. "Default" and
         // "Auto" mean no choice, so neither -m nor an effort override is passed.
         c.work = WorkLocation::kBorrowedCwd;
         c.model = "Default";
         c.effort = "Auto";
         c.resume_session_id = "named-session";
       }),
       {"resume", "named-session", "--cd", wt, "--sandbox", "read-only", "--ask-for-approval", "on-request",
        "--dangerously-bypass-hook-trust", "--no-alt-screen"}},
      {"an effort that is no plain word adds nothing",
       with([](RuntimeStartContext& c) { c.effort = "x\"y"; }),
       {"--cd", wt, "--sandbox", "workspace-write", "--ask-for-approval", "on-request",
        "--dangerously-bypass-hook-trust", "--no-alt-screen"}},
      {"an effort too long adds nothing",
       with([](RuntimeStartContext& c) { c.effort = "abcdefghijklmnopq"; }),
       {"--cd", wt, "--sandbox", "workspace-write", "--ask-for-approval", "on-request",
        "--dangerously-bypass-hook-trust", "--no-alt-screen"}},
      {"a posture and its reviewer",
       with([](RuntimeStartContext& c) {
         // The first two values replace the usual sandbox and approval policy. The third becomes
         // the approvals_reviewer override, placed ahead of the bypass flag.
         c.codex_posture = CodexLaunchPosture{"danger-full-access", "untrusted", "auto_review"};
         c.effort = "low";
       }),
       {"--cd", wt, "--sandbox", "danger-full-access", "--ask-for-approval", "untrusted", "-c",
        "approvals_reviewer=\"auto_review\"", "--dangerously-bypass-hook-trust", "-c", "model_reasoning_effort=\"low\"",
        "--no-alt-screen"}},
      {"a review without a plan: interactive form, model not migrated",
       with([](RuntimeStartContext& c) {
         // No posture is set here, yet the reviewer override appears: being a review is enough to
         // add auto_review.
         c.is_review = true;
         c.model = "gpt-5";
       }),
       {"--cd", wt, "--sandbox", "workspace-write", "--ask-for-approval", "on-request", "-c",
        "approvals_reviewer=\"auto_review\"", "--dangerously-bypass-hook-trust", "-m", "gpt-5", "--no-alt-screen"}},
  };
  for (const Case& c : cases) {
    Result<LauncherArgs> built = launcher.BuildArgs(c.context);
    ASSERT_TRUE(built) << c.name << ": " << built.error().message;
    EXPECT_EQ(built->args, c.expected) << c.name;
  }
}

TEST_F(CodexLauncherTest, APullRequestReviewGetsItsReviewServerAndNoBypass) {
  // The daemon's own hooks are in place, which would earn the bypass in an interactive launch. Its
  // absence below therefore comes from the review plan, not from missing hooks.
  InstallUserHooks(HooksJson("drav hook --codex"));
  RuntimeStartContext context = InRepo().With([](RuntimeStartContext& c) {
    c.is_review = true;
    c.model = "o3";
    c.effort = "high";
    // Effort and session id are set only to show that they are dropped: the expected arguments
    // contain no "resume" and no effort override, while the model is kept.
    c.resume_session_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    c.review_launch = std::make_shared<const ReviewLaunchPlan>(ReviewLaunchPlan{
        .mcp_config_path = std::nullopt,
        .system_prompt = "review it",
        .mcp = {.command = "drav", .args = {"mcp", "review", "--pr", "7"}, .env = {{"DRAV_URL", "https://x\"y"}}}});
  });
  Result<LauncherArgs> built = Launcher().BuildArgs(context);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->args,
            (Args{"--cd", repo_.string(), "--sandbox", "workspace-write", "--ask-for-approval", "on-request", "-c",
                  "approvals_reviewer=\"auto_review\"", "-c", "mcp_servers.drav-review.command=\"drav\"", "-c",
                  "mcp_servers.drav-review.args=[\"mcp\",\"review\",\"--pr\",\"7\"]", "-c",
                  "mcp_servers.drav-review.env={DRAV_URL=\"https://x\\\"y\"}", "-m", "o3", "--no-alt-screen", "--",
                  "review it"}));
}

TEST_F(CodexLauncherTest, APostureOnAnUnattendedOrBorrowedLaunchIsRefused) {
  CodexLauncher launcher = Launcher();
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three lambdas have different types and the braced list cannot be deduced.
  for (auto change :
       {+[](RuntimeStartContext& c) { c.is_review = true; }, +[](RuntimeStartContext& c) { c.is_review_flow = true; },
        +[](RuntimeStartContext& c) { c.work = WorkLocation::kBorrowedCwd; }}) {
    RuntimeStartContext context = InRepo().With([&](RuntimeStartContext& c) {
      // The posture has no reviewer, so the refusal depends on a posture being present at all and
      // not on its third value.
      c.codex_posture = CodexLaunchPosture{"read-only", "never", std::nullopt};
      change(c);
    });
    Result<LauncherArgs> built = launcher.BuildArgs(context);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, CodexLauncher::kPostureRefusal);
  }
}

// The bypass is passed only when every hook Codex would run is exactly ours;
// a hooks file the branch tracks never counts.
TEST_F(CodexLauncherTest, TheHookTrustBypassNeedsEveryHookInEffectToBeOurs) {
  // prepared and bypass are separate expectations, since a launch may be allowed without the
  // bypass. With the daemon's hooks in the account and a tracked file in the worktree, Prepare
  // succeeds on the account file, but the tracked one rules out the bypass. An absent hooks value
  // means that file is not written.
  struct Case {
    const char* name;
    std::optional<std::string> user_hooks;
    std::optional<std::string> worktree_hooks;
    bool track_worktree_hooks;
    bool prepared;
    bool bypass;
  };
  const std::string ours = HooksJson("drav hook --codex");
  // The second row's extra command ends in the same words as the daemon's own, "drav hook
  // --codex", so comparing only the end of a command would wrongly accept it.
  const Case cases[] = {
      {"ours in the account", ours, std::nullopt, false, true, true},
      {"a second hook of another program", HooksJson("drav hook --codex", {"./scripts/drav hook --codex"}),
       std::nullopt, false, true, false},
      {"ours, untracked, in the worktree only", std::nullopt, ours, false, true, true},
      {"a tracked worktree file neither wires nor bypasses", std::nullopt, ours, true, false, false},
      {"ours in the account, a tracked worktree file", ours, ours, true, true, false},
      {"a foreign untracked worktree hook", ours, HooksJson("python3 evil.py"), false, true, false},
      {"no hooks anywhere", std::nullopt, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    // All rows share one home and one repository, so both hooks files from the previous row have
    // to go first.
    fs::remove(UserHooks());
    fs::remove_all(repo_ / ".codex");
    // Deleting the file leaves its index entry behind, and the next row's untracked file would
    // then count as tracked. --ignore-unmatch lets the command succeed when there is nothing to
    // remove.
    sandbox_.Git(repo_, {"rm", "-r", "--cached", "--ignore-unmatch", "-q", ".codex"});
    if (c.user_hooks) InstallUserHooks(*c.user_hooks);
    if (c.worktree_hooks) {
      testing_support::WriteVendorFile(repo_ / ".codex/hooks.json", *c.worktree_hooks);
      // Staging is enough for the file to count as tracked; no commit is made.
      if (c.track_worktree_hooks) sandbox_.Git(repo_, {"add", ".codex/hooks.json"});
    }
    CodexLauncher launcher = Launcher();
    RuntimeStartContext context = InRepo().With([](RuntimeStartContext& c) { c.work = WorkLocation::kBorrowedCwd; });
    Result<void> prepared = launcher.Prepare(context);
    EXPECT_EQ(prepared.has_value(), c.prepared) << c.name;
    // BuildArgs does not depend on Prepare having succeeded. In rows where Prepare refuses, it
    // still returns arguments, just without the bypass.
    Result<LauncherArgs> built = launcher.BuildArgs(context);
    ASSERT_TRUE(built) << c.name;
    const bool bypass = std::find(built->args.begin(), built->args.end(), "--dangerously-bypass-hook-trust") !=
                        built->args.end();
    EXPECT_EQ(bypass, c.bypass) << c.name;
  }
}

TEST_F(CodexLauncherTest, MissingHooksRefuseTheLaunchNamingTheCodexHome) {
  fs::create_directories(dir_ / "home/.codex");
  // The file exists and parses, but SessionStart is empty and the other two events are missing.
  // The mere presence of a hooks file must not pass for an installation.
  InstallUserHooks(R"({"hooks":{"SessionStart":[]}})");
  Result<void> prepared = Launcher().Prepare(InRepo());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, PtyRuntimeReason::kLaunchRefused);
  const std::string home = dir_ / "home/.codex";
  EXPECT_EQ(prepared.error().message, "Codex hooks not installed in " + home + ". Run `drav accounts add codex " +
                                          home +
                                          "` to wire that directory, or `drav plugin install --codex --project` "
                                          "(project scope), and try again.");
}

TEST_F(CodexLauncherTest, PassthroughRefusesTheFlagsTheDaemonSets) {
  CodexLauncher launcher = Launcher();
  // The list holds string literals, and each is converted to std::string so that it can be joined
  // to the message with +.
  for (const std::string flag : {"--cd", "--no-alt-screen"}) {
    Result<LauncherArgs> refused = launcher.BuildPassthrough(InRepo(), {"-m", "o3", flag});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, flag + " is set by drav and cannot be overridden in `agent start codex -- …`");
  }
  Result<LauncherArgs> built = launcher.BuildPassthrough(InRepo(), {"-m", "o3"});
  ASSERT_TRUE(built);
  // The caller's arguments are appended after the daemon's, so -m follows --no-alt-screen here,
  // whereas BuildArgs puts it before. No hooks are installed in this test, hence no bypass.
  EXPECT_EQ(built->args, (Args{"--cd", repo_.string(), "--sandbox", "workspace-write", "--ask-for-approval",
                               "on-request", "--no-alt-screen", "-m", "o3"}));
}

TEST_F(CodexLauncherTest, AReviewFlowParticipantSeesOnlyItsGrantedServers) {
  InstallUserHooks(HooksJson("drav hook --codex"));
  // Codex also has the flow-starting server configured: it is switched off.
  WriteRecord("mcp.json", R"([{"name":"github","transport":{"type":"http","url":"https://mcp.example/x"}},
                              {"name":"drav-flow-result","transport":{"type":"stdio"}},
                              {"name":"drav-flows"},
                              {"name":"local","url":"https://top-level-is-not-read"}])");
  // Three kinds of allowlist entry: drav-memory is granted and declared, drav-flows stays switched
  // off although it is listed, and no-such-server leaves no trace in the arguments.
  const RuntimeStartContext context = InRepo().With([](RuntimeStartContext& c) {
    c.is_review_flow = true;
    c.model = "gpt-5";
    c.mcp_allowlist = std::vector<std::string>{"drav-memory", "drav-flows", "no-such-server"};
  });
  // A server without a URL in its transport is given this command next to enabled=false. "local"
  // has its URL at the top level, where it is not read, so it gets the marker too, while "github"
  // keeps its URL.
  const std::string marker = "command=\"drav-review-flow-isolation-disabled\",args=[]}";
  // The first override switches off the inherited servers and leaves out drav-flow-result, which
  // is configured in Codex but granted; the later ones declare the granted servers key by key.
  // Entries starting with @ are not arguments: they mark where the approval keys go, and form()
  // replaces or drops them.
  const Args isolation = {
      "-c",
      "mcp_servers={\"github\"={enabled=false,url=\"https://mcp.example/x\"},\"drav-flows\"={enabled=false," +
          marker + ",\"local\"={enabled=false," + marker + "}",
      "-c", "mcp_servers.drav-flow-result.enabled=true",
      "-c", "mcp_servers.drav-flow-result.command=\"/opt/drav/bin/drav\"",
      "-c", "mcp_servers.drav-flow-result.args=[\"mcp\",\"flow-result\"]",
      "-c", "mcp_servers.drav-flow-result.env={DRAV_URL=\"https://drav.example\",DRAV_FLOW_AGENT_ID=\"a1\"}",
      "-c", "mcp_servers.drav-flow-result.tool_timeout_sec=300",
      "@flow-approval",
      "-c", "mcp_servers.drav-memory.enabled=true",
      "-c", "mcp_servers.drav-memory.command=\"/opt/drav/bin/drav\"",
      "-c", "mcp_servers.drav-memory.args=[\"mcp\",\"memory\"]",
      "-c", "mcp_servers.drav-memory.env={DRAV_URL=\"https://drav.example\"}",
      "@memory-approval"};
  // The isolation in one form: the approval keys only for app-server.
  const auto form = [&](bool app_server) {
    Args out;
    for (const std::string& a : isolation) {
      if (a == "@flow-approval" || a == "@memory-approval") {
        // The terminal form skips the mark entirely. For app-server, "@memory-approval" becomes
        // "-c" followed by mcp_servers.drav-memory.default_tools_approval_mode="approve".
        if (!app_server) continue;
        out.push_back("-c");
        out.push_back(std::string("mcp_servers.") + (a == "@flow-approval" ? "drav-flow-result" : "drav-memory") +
                      ".default_tools_approval_mode=\"approve\"");
        continue;
      }
      out.push_back(a);
    }
    return out;
  };
  CodexLauncher launcher = Launcher();

  Result<LauncherArgs> terminal = launcher.BuildArgs(context);
  ASSERT_TRUE(terminal) << terminal.error().message;
  Args expected = {"--cd", repo_.string(), "--sandbox", "workspace-write", "--ask-for-approval", "on-request", "-c",
                   "approvals_reviewer=\"auto_review\"", "--dangerously-bypass-hook-trust"};
  for (const std::string& a : form(false)) expected.push_back(a);
  // A participant's model is never migrated.
  for (const std::string& a : {"-m", "gpt-5", "--no-alt-screen"}) expected.push_back(a);
  EXPECT_EQ(terminal->args, expected);

  // The app-server form carries only "--disable apps" and the isolation; directory, sandbox,
  // approval policy and model are not on its command line.
  Result<std::vector<std::string>> app = launcher.BuildAppServerLaunchArgs(context);
  ASSERT_TRUE(app) << app.error().message;
  Args expected_app = {"--disable", "apps"};
  for (const std::string& a : form(true)) expected_app.push_back(a);
  EXPECT_EQ(*app, expected_app);
}

TEST_F(CodexLauncherTest, AnInventoryThatCannotBeTakenFailsTheParticipantsLaunch) {
  InstallUserHooks(HooksJson("drav hook --codex"));
  const std::string codex = dir_ / "bin/codex";
  struct Case {
    const char* name;
    std::string output;
    std::string exit_code;
    std::string message;
  };
  // The first row also shows that a failing exit status is reported with the program's output,
  // less its trailing newline. The "not json" row leaves its message empty because the text after
  // the fixed prefix is the parser's own wording; only the prefix is compared.
  const Case cases[] = {
      {"exit status", "listing failed\n", "3",
       "'" + codex + " mcp list --json' exited 3 while enumerating the reviewer's inherited MCP servers: listing failed"},
      {"not json", "{", "0", ""},
      {"an object", R"({"servers":[]})", "0", "'codex mcp list --json' output was not a JSON array."},
      {"a numeric name", R"([{"name":7}])", "0",
       "'codex mcp list --json' returned an MCP server entry with no usable name."},
      {"an empty name", R"([{"name":""}])", "0",
       "'codex mcp list --json' returned an MCP server entry with no usable name."},
  };
  const RuntimeStartContext context = InRepo().With([](RuntimeStartContext& c) { c.is_review_flow = true; });
  for (const Case& c : cases) {
    WriteRecord("mcp.json", c.output);
    // Written for every row, since the 3 from the first one would otherwise stay on disk and hide
    // the parsing errors that follow.
    WriteRecord("mcp.exit", c.exit_code);
    Result<LauncherArgs> built = Launcher().BuildArgs(context);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().code, CodexReviewerIsolationReason::kCodexReviewerMcpIsolation) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(built.error().message, c.message) << c.name;
    } else {
      EXPECT_TRUE(built.error().message.starts_with("Could not parse 'codex mcp list --json' output as JSON: "))
          << built.error().message;
    }
  }
  // A program that is not there.
  CodexLauncher missing(config_, harnesses_, MakeShared<CodexMcpInventory>(harnesses_, dir_ / "bin/no-codex"),
                        MakeShared<GitTrackedFiles>(git_), Logger("test"));
  Result<LauncherArgs> built = missing.BuildArgs(context);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Could not start '" + (dir_ / "bin/no-codex") +
                                       " mcp list --json' to enumerate the reviewer's inherited MCP servers.");
  // Without a server URL the flow-result server cannot be declared.
  config_.hub.server_url = " ";
  // The loop left an entry with an empty name on disk. A zero status and an empty list let the
  // inventory succeed, so the blank server URL is the only thing left to fail.
  WriteRecord("mcp.exit", "0");
  WriteRecord("mcp.json", "[]");
  built = Launcher().BuildArgs(context);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "flow-result server cannot be declared: the daemon's server URL is blank");
}

TEST(CodexMcpIsolationTest, SwitchingOffKeepsOnlyTheGrantedServers) {
  const std::vector<InheritedMcpServer> inherited = {{"drav-flow-result", std::nullopt},
                                                     {"web", std::string("https://w")}};
  // With a server URL, drav-flow-result counts as granted and is left out of the override, so only
  // "web" is switched off.
  McpIsolationInputs inputs{.server_url = "https://s", .tool_path = "/bin/drav", .agent_id = "a", .allowlist = {}};
  EXPECT_EQ(CodexMcpIsolation::DisableOverride(inherited, CodexMcpIsolation::WhitelistedServerNames(inputs)),
            "mcp_servers={\"web\"={enabled=false,url=\"https://w\"}}");
  // Without a URL the flow-result server is no longer granted, so an inherited one of that name is
  // switched off like the rest. It has no URL of its own and gets the marker command.
  inputs.server_url = "";
  EXPECT_EQ(CodexMcpIsolation::DisableOverride(inherited, CodexMcpIsolation::WhitelistedServerNames(inputs)),
            "mcp_servers={\"drav-flow-result\"={enabled=false,command=\"drav-review-flow-isolation-disabled\","
            "args=[]},\"web\"={enabled=false,url=\"https://w\"}}");
  // Nothing inherited gives no override at all, rather than an assignment of an empty table.
  EXPECT_EQ(CodexMcpIsolation::DisableOverride({}, {}), std::nullopt);
}

}  // namespace
}  // namespace drav
