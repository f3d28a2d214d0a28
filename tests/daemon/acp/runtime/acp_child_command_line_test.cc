/*
 * Tests how a launch request becomes the program, arguments, environment and private files of a
 * vendor's child process. A vendor descriptor, the settings, a start context, a review policy and
 * replaceable parts go into BuildProcessStartInfo, which returns either the complete start
 * information or a refusal. Interactive and review launches share one base context, and each test
 * changes only the fields it is about. Reviewer launches also create directories under the state
 * directory, so the tests check their modes, their place and their removal after a refusal.
 */
#include "daemon/acp/runtime/acp_child_command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/mcp/drav_mcp_servers.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using ChildArgs = std::vector<std::string>;

// The fixture supplies inputs that are valid together, so a refusal in a test comes from the one
// field that test altered. Each test has its own scratch root for reviewer state.
class AcpChildCommandLineTest : public testing_support::ScratchDirTest {
 protected:
  // The state directory is named here but not created. The refusal test relies on that when it
  // checks that the path still does not exist.
  AcpLaunchSettings Settings(std::string program = "vendor-program") const {
    AcpLaunchSettings settings;
    settings.program = std::move(program);
    settings.reviewer_state_directory = (root_ / "state").string();
    settings.daemon_epoch = "epoch7";
    settings.home = "/home/person";
    return settings;
  }

  // This is the base of all contexts here. With returns a changed copy, so variants can be chained
  // and a context already built stays as it was.
  static RuntimeStartContext Interactive() {
    RuntimeStartContext context;
    context.agent_id = "agent-1";
    context.source_repo_path = "/work/repo";
    context.server_url = "https://team.example";
    context.brindaval_path = "/opt/drav/bin/drav";
    context.daemon_id = "d1";
    context.daemon_epoch = "epoch7";
    context.work = WorkLocation::kOwnedWorktree;
    return context;
  }

  // The allowlist names servers in addition to the result channel, which a review launch gets even
  // when the list is empty.
  static RuntimeStartContext Review(std::vector<std::string> allowlist = {}) {
    return Interactive().With([&](RuntimeStartContext& c) {
      c.is_review_flow = true;
      c.mcp_allowlist = std::move(allowlist);
    });
  }

  // The inherited environment holds an agent id and a thread id from an outer session on purpose:
  // a launch has to replace or remove them, while PATH has to survive.
  static AcpLaunchParts Parts() {
    return testing_support::StandInAcpLaunchParts(
        EnvironmentMap{{"PATH", "/usr/bin"}, {"DRAV_AGENT_ID", "inherited"}, {"CODEX_THREAD_ID", "t"}});
  }

  static ResolvedBorrowedReviewPolicy PolicyOf(const AcpVendorDescriptor& descriptor) {
    return ResolvedBorrowedReviewPolicy::FromDescriptor(descriptor);
  }

  // Passes no reviewer gate and takes the policy from the descriptor. Tests that need either of
  // them to differ call BuildProcessStartInfo directly.
  Result<AcpProcessStartInfo> Build(const AcpVendorDescriptor& descriptor, const RuntimeStartContext& context,
                                    const AcpLaunchParts& parts = Parts()) const {
    return AcpChildCommandLine::BuildProcessStartInfo(descriptor, Settings(), context, PolicyOf(descriptor), parts,
                                                      nullptr);
  }

  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of passing unnoticed.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The mask drops the file type and keeps the permission bits with the set-id and sticky bits, so
  // 0600 means exactly that. If stat fails, the test is marked failed and the zeroed structure
  // gives mode 0.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// The names a launch identity gives: "<prefix>" and 32 hexadecimal digits.
bool HasLaunchSuffix(const std::string& name, std::string_view prefix) {
  // The exact length matters because one server name can begin with another: a drav-review-context
  // name starts with drav-review- but is too long to pass as a suffixed drav-review.
  return name.starts_with(prefix) && name.size() == prefix.size() + 32 &&
         name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(AcpChildCommandLineTest, CommandLinesPerVendorAndLaunchShape) {
  struct Case {
    const AcpVendorDescriptor* descriptor;
    bool review;
    ChildArgs expected;
  };
  // Only some vendors express a review on the command line. Cursor gains three flags, while Grok's
  // arguments are the same for both shapes. Mistral Vibe takes no arguments, which must come out
  // as an empty list and not as an empty string.
  const std::vector<Case> cases = {
      {&AcpVendorDescriptors::Cursor(), false, {"acp"}},
      {&AcpVendorDescriptors::Cursor(), true, {"acp", "--force", "--approve-mcps", "--trust"}},
      {&AcpVendorDescriptors::Grok(), false, {"agent", "--no-leader", "stdio"}},
      {&AcpVendorDescriptors::Grok(), true, {"agent", "--no-leader", "stdio"}},
      {&AcpVendorDescriptors::OpenCode(), true, {"acp"}},
      {&AcpVendorDescriptors::MistralVibe(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.descriptor->Vendor()) + (c.review ? " review" : " interactive"));
    auto info = Build(*c.descriptor, c.review ? Review() : Interactive());
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->program, "vendor-program");
    EXPECT_EQ(info->args, c.expected);
    EXPECT_EQ(info->working_directory, "/work/repo");
  }
}

// An interactive launch gives the allowlist flag one name that no server has, so no configured
// server matches it. The name differs between launches, so a server cannot be named in advance to
// fit it.
TEST_F(AcpChildCommandLineTest, GeminiInteractiveLaunchesDenyEveryServerUnderAFreshName) {
  auto first = Build(AcpVendorDescriptors::Gemini(), Interactive());
  auto second = Build(AcpVendorDescriptors::Gemini(), Interactive());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->args.size(), 4u);
  // The first three arguments are fixed; the fourth is random and can only be checked for its
  // shape.
  EXPECT_EQ(ChildArgs(first->args.begin(), first->args.begin() + 3),
            (ChildArgs{"--experimental-acp", "--skip-trust", "--allowed-mcp-server-names"}));
  EXPECT_TRUE(HasLaunchSuffix(first->args[3], "drav-deny-")) << first->args[3];
  EXPECT_NE(first->args[3], second->args[3]);
}

// A reviewer's list holds the result channel first and then the allowlisted server, joined by a
// comma and each with a launch suffix. Since the approval mode is yolo here, this list is what
// limits the servers.
TEST_F(AcpChildCommandLineTest, GeminiReviewerAdmitsExactlyTheServersItIsGiven) {
  auto info = Build(AcpVendorDescriptors::Gemini(), Review({"drav-review"}));
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_EQ(info->args.size(), 6u);
  const std::string allowlist = info->args[3];
  const size_t comma = allowlist.find(',');
  ASSERT_NE(comma, std::string::npos);
  EXPECT_TRUE(HasLaunchSuffix(allowlist.substr(0, comma), "drav-flow-result-")) << allowlist;
  EXPECT_TRUE(HasLaunchSuffix(allowlist.substr(comma + 1), "drav-review-")) << allowlist;
  EXPECT_EQ(std::count(info->args.begin(), info->args.end(), "--approval-mode"), 1);
  EXPECT_EQ(info->args[5], "yolo");
  // The start information repeats the list outside the arguments, and the two must agree.
  EXPECT_EQ(info->gemini_allowlist, allowlist);
}

// The check takes a finished argument list and compares it with the one shape its launch may have.
// The same identity must be used for both, because the deny name is random.
TEST_F(AcpChildCommandLineTest, GeminiArgvOfAnyOtherShapeIsRefused) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(true);
  const ChildArgs interactive = {"--experimental-acp", "--skip-trust", "--allowed-mcp-server-names",
                            identity.UnmatchableMcpName()};
  EXPECT_TRUE(AcpChildCommandLine::AssertGeminiArgvIsCanonical(interactive, false, identity, std::nullopt));

  // The approval mode belongs to reviewers only, so adding it to an interactive launch must be
  // refused. The message shows the built list and the expected one.
  ChildArgs with_mode = interactive;
  with_mode.insert(with_mode.end(), {"--approval-mode", "yolo"});
  auto refused = AcpChildCommandLine::AssertGeminiArgvIsCanonical(with_mode, false, identity, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorReason::kInvalidOperation);
  EXPECT_TRUE(refused.error().message.starts_with("gemini_launch_argv_not_canonical: built [--experimental-acp "
                                                  "--skip-trust --allowed-mcp-server-names " +
                                                  identity.UnmatchableMcpName() + " --approval-mode yolo] but this "
                                                                                  "launch shape is [--experimental-acp"))
      << refused.error().message;

  // A review without an allowlist gets an error of its own, reported before the general complaint
  // about shape.
  auto no_allowlist = AcpChildCommandLine::AssertGeminiArgvIsCanonical(with_mode, true, identity, std::nullopt);
  ASSERT_FALSE(no_allowlist);
  EXPECT_TRUE(no_allowlist.error().message.starts_with("gemini_review_gate_missing: "));
}

// The servers are passed in a file because a result channel may carry a capability URL, and
// command-line arguments can be read by other processes. The argument holds only the path of the
// file.
TEST_F(AcpChildCommandLineTest, CopilotReviewerGetsItsServersThroughAPrivateFile) {
  const RuntimeStartContext context = Review({"drav-review"}).With([](RuntimeStartContext& c) {
    c.requires_brokered_result_delivery = true;
    c.flow_result_capability_url = "https://team.example/cap/secret-token";
  });
  auto info = Build(AcpVendorDescriptors::Copilot(), context);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->copilot_mcp_config_path);
  const std::string path = *info->copilot_mcp_config_path;

  // The path is taken from the result because only its place in the arguments matters here. The
  // server names carry no suffix, and they also form the prefix of each tool id.
  ChildArgs expected = {"--acp", "--stdio", "--allow-all-tools", "--no-ask-user", "--no-custom-instructions",
                   "--disable-builtin-mcps", "--additional-mcp-config", "@" + path,
                   "--available-tools=drav-flow-result-submit_review_result",
                   "--available-tools=drav-flow-result-send_flow_message"};
  std::vector<std::string_view> review_tools = DravMcpRegistry::ReadOnlyReviewToolsOf("drav-review");
  // The expected ids of this server are in ordinal order, so the registry's list is sorted before
  // it is compared. The two result-channel tools above are not: submit comes before send.
  std::sort(review_tools.begin(), review_tools.end());
  for (std::string_view tool : review_tools) expected.push_back("--available-tools=drav-review-" + std::string(tool));
  EXPECT_EQ(info->args, expected);
  for (const std::string& arg : info->args) EXPECT_EQ(arg.find("secret-token"), std::string::npos) << arg;

  // The mode is checked on the file and on its directory, so other users can neither read the file
  // nor list the directory that holds it.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(std::filesystem::path(path).parent_path().string()), 0700u);
  // With brokered delivery the result channel gets the capability URL and the agent id but no
  // DRAV_URL. The allowlisted server still gets the ordinary URL and no capability.
  EXPECT_EQ(ReadAll(path),
            "{\"mcpServers\":{\"drav-flow-result\":{\"type\":\"stdio\",\"command\":\"/opt/drav/bin/drav\",\"args\":"
            "[\"mcp\",\"flow-result\"],\"env\":{\"DRAV_FLOW_CAPABILITY_URL\":\"https://team.example/cap/"
            "secret-token\",\"DRAV_FLOW_AGENT_ID\":\"agent-1\"}},\"drav-review\":{\"type\":\"stdio\",\"command\":\"/"
            "opt/drav/bin/drav\",\"args\":[\"mcp\",\"review\"],\"env\":{\"DRAV_URL\":\"https://team.example\"}}}}");
}

// A quote in the server name, a backslash in an argument and an accented letter in a value take
// different escapes. The text is checked first, then parsed to show that the values come back
// unchanged.
TEST_F(AcpChildCommandLineTest, CopilotConfigEscapesEveryStringAsTheEncoderDoes) {
  const std::string config = AcpChildCommandLine::BuildCopilotAdditionalMcpConfig(
      {AcpMcpServerSpec{"s\"1", "c", {"a\\b"}, {{"K", "say \"hi\" \xC3\xA9"}}}});
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(config, error);
  ASSERT_FALSE(error) << config;
  // The two UTF-8 bytes of the letter must not appear, so the file is plain ASCII whatever the
  // values hold.
  EXPECT_EQ(config.find("\xC3\xA9"), std::string::npos) << "non-ASCII is escaped: " << config;
  EXPECT_EQ(config.find("{\"mcpServers\":{"), 0u);
  EXPECT_LT(config.find("\"type\""), config.find("\"command\""));
  // The value reads back exactly.
  const boost::json::value& server = parsed.at("mcpServers").at("s\"1");
  EXPECT_EQ(server.at("env").at("K").as_string(), "say \"hi\" \xC3\xA9");
  EXPECT_EQ(server.at("args").at(0).as_string(), "a\\b");
}

TEST_F(AcpChildCommandLineTest, CopilotToolIdsFollowTheRegistryServerByServer) {
  struct Case {
    std::vector<std::string> servers;
    ChildArgs expected;
  };
  // Ids are grouped in the order of the servers. A server that is not in the registry contributes
  // no ids, and neither does a known name in another letter case. For drav-sessions all twelve
  // tools appear in ordinal order.
  const std::vector<Case> cases = {
      {{"drav-flow-result", "drav-review-context"},
       {"drav-flow-result-submit_review_result", "drav-flow-result-send_flow_message",
        "drav-review-context-get_branch_authored_mcp_configs"}},
      {{"drav-unknown"}, {}},
      {{"Drav-Review-Context", "DRAV-FLOW-RESULT"}, {}},
      {{"drav-sessions"},
       {"drav-sessions-get_connection", "drav-sessions-get_declared_plans", "drav-sessions-get_eval_report",
        "drav-sessions-get_session_evals", "drav-sessions-get_session_summary",
        "drav-sessions-get_session_transcript", "drav-sessions-get_turn", "drav-sessions-list_eval_runs",
        "drav-sessions-list_repo_plans", "drav-sessions-list_repo_sessions", "drav-sessions-list_turns",
        "drav-sessions-search_sessions"}},
  };
  for (const Case& c : cases) {
    std::vector<AcpMcpServerSpec> servers;
    for (const std::string& name : c.servers) servers.push_back(AcpMcpServerSpec{name, "drav", {}, {}});
    EXPECT_EQ(AcpChildCommandLine::CopilotAvailableToolIds(servers), c.expected) << c.servers.front();
  }
}

// Each row starts from a review that would otherwise be valid and breaks one condition. The
// complete message is compared, since it is what tells the caller which condition failed.
TEST_F(AcpChildCommandLineTest, RefusalsBeforeAnythingIsSpawned) {
  struct Case {
    const char* name;
    const AcpVendorDescriptor* descriptor;
    RuntimeStartContext context;
    std::string message;
  };
  // A server URL of one blank counts as missing. The two worktree rows differ by vendor: Kiro
  // demands an owned worktree, while Cursor, which works from an independent snapshot, demands
  // that the snapshot be made first. An allowlist is refused as a whole when one of its servers
  // may not be approved automatically.
  const std::vector<Case> cases = {
      {"no unattended", &AcpVendorDescriptors::MistralVibe(), Review(),
       "Vendor 'mistral-vibe' does not support unattended (review-flow) launches."},
      {"borrowed snapshot without an independent one", &AcpVendorDescriptors::Kiro(),
       Review().With([](RuntimeStartContext& c) { c.is_borrowed_snapshot = true; }),
       "borrowed_snapshot_containment_mismatch"},
      {"borrowed cwd", &AcpVendorDescriptors::Kiro(),
       Review().With([](RuntimeStartContext& c) { c.work = WorkLocation::kBorrowedCwd; }),
       "Unattended review-flow launch for 'kiro' requires an owned worktree, not a borrowed cwd."},
      {"borrowed cwd of an independent-snapshot vendor", &AcpVendorDescriptors::Cursor(),
       Review().With([](RuntimeStartContext& c) { c.work = WorkLocation::kInPlace; }),
       "Unattended review-flow launch for 'cursor' requires daemon snapshot materialization before spawn."},
      {"allowlist names a server that starts flows", &AcpVendorDescriptors::Cursor(),
       Review({"drav-review", "drav-flows"}),
       "Review-flow reviewer MCP allowlist contains a server that is not auto-approvable: 'drav-flows'."},
      {"no server url", &AcpVendorDescriptors::Cursor(),
       Review().With([](RuntimeStartContext& c) { c.server_url = " "; }),
       "Review-flow launch cannot inject the drav-flow-result channel (missing server url / drav path / agent id)."},
      {"brokered result without its capability", &AcpVendorDescriptors::Cursor(),
       Review().With([](RuntimeStartContext& c) { c.requires_brokered_result_delivery = true; }),
       "Review launch cannot inject drav-flow-result (missing result capability URL): its HOME is redirected away "
       "from the token store, so the channel cannot authenticate."},
      {"borrowed snapshot without the review-context capability", &AcpVendorDescriptors::Cursor(),
       Review().With([](RuntimeStartContext& c) { c.is_borrowed_snapshot = true; }),
       "Borrowed-snapshot review cannot inject drav-review-context (missing capability URL)."},
  };
  for (const Case& c : cases) {
    auto info = Build(*c.descriptor, c.context);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().code, ErrorReason::kInvalidOperation) << c.name;
    EXPECT_EQ(info.error().message, c.message) << c.name;
  }
  // The state directory itself must be absent, so these conditions have to be tested before the
  // first directory is made.
  EXPECT_FALSE(std::filesystem::exists(root_ / "state")) << "a refused launch leaves nothing behind";
}

TEST_F(AcpChildCommandLineTest, ReviewerGateAndSandboxRefuseBeforeAnyFileIsWritten) {
  // The gate is a callback that sees the start context. Its error has to reach the caller
  // unchanged, without a prefix or another code.
  AcpReviewerGate gate = [](const RuntimeStartContext& c) -> Result<void> {
    if (c.is_review_flow) return Error::Make(ErrorReason::kInvalidOperation, "kiro says no");
    return {};
  };
  auto gated = AcpChildCommandLine::BuildProcessStartInfo(AcpVendorDescriptors::Kiro(), Settings(), Review(),
                                                          PolicyOf(AcpVendorDescriptors::Kiro()), Parts(), gate);
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message, "kiro says no");

  // The policy is written by hand and not taken from the descriptor, so that this borrowed launch
  // reaches the sandbox step and is refused there.
  ResolvedBorrowedReviewPolicy contained{true, AcpBorrowedReviewContainment::kIndependentSnapshot, {"glob"}, true};
  const RuntimeStartContext borrowed = Review().With([](RuntimeStartContext& c) {
    c.is_borrowed_snapshot = true;
    c.review_context_capability_url = "https://team.example/review";
  });
  auto sandboxed = AcpChildCommandLine::BuildProcessStartInfo(AcpVendorDescriptors::Copilot(), Settings(), borrowed,
                                                              contained, Parts(), nullptr);
  ASSERT_FALSE(sandboxed);
  EXPECT_TRUE(sandboxed.error().message.starts_with("borrowed_review_sandbox_unavailable: ")) << sandboxed.error().message;
  // is_empty throws for a path that does not exist, so this also shows that the directory for
  // reviewers was made. Preparation had begun and was undone, unlike the refusals that leave no
  // state directory.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "state" / "copilot-reviewers"))
      << "the refused reviewer's MCP file is removed";
}

TEST_F(AcpChildCommandLineTest, EnvironmentPerVendorAndLaunch) {
  AcpLaunchParts seams = Parts();
  // The recorder stands in for the vendor-specific step. It notes each call and sets VENDOR_SET,
  // so the test can see both whether the step ran and whether its change reached the child.
  auto vendor = MakeShared<testing_support::RecordingVendorEnvironment>();
  seams.vendor_environment = vendor;
  // Being a reference, this shows the calls of all later builds and not the state at this point.
  const std::vector<std::string>& vendor_calls = *vendor->calls;

  auto cursor = Build(AcpVendorDescriptors::Cursor(), Interactive(), seams);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->environment.at("DRAV_URL"), "https://team.example");
  // The inherited id is overwritten with the id of this launch, and the foreign thread id is
  // removed below.
  EXPECT_EQ(cursor->environment.at("DRAV_AGENT_ID"), "agent-1");
  EXPECT_EQ(cursor->environment.at("DRAV_DAEMON_ID"), "d1");
  EXPECT_EQ(cursor->environment.at("DRAV_DAEMON_EPOCH"), "epoch7");
  EXPECT_EQ(cursor->environment.at("PATH"), "/usr/bin");
  EXPECT_EQ(cursor->environment.count("CODEX_THREAD_ID"), 0u);
  // Cursor has no vendor-specific step, so the recorder's variable is absent here and the list of
  // calls has no entry for it.
  EXPECT_EQ(cursor->environment.count("VENDOR_SET"), 0u);

  auto hidden = Build(AcpVendorDescriptors::Cursor(), Interactive().With([](RuntimeStartContext& c) {
    c.is_private = true;
  }), seams);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->environment.count("DRAV_AGENT_ID"), 0u) << "the inherited id is not passed on either";

  for (bool review : {false, true}) {
    auto grok = Build(AcpVendorDescriptors::Grok(), review ? Review() : Interactive(), seams);
    ASSERT_TRUE(grok) << grok.error().message;
    // The value is the process id of the caller, here the test process, written in decimal.
    EXPECT_EQ(grok->environment.at("DRAV_HOSTED_GROK"), std::to_string(::getpid()));
    auto open_code = Build(AcpVendorDescriptors::OpenCode(), review ? Review() : Interactive(), seams);
    ASSERT_TRUE(open_code) << open_code.error().message;
    EXPECT_EQ(open_code->environment.at("VENDOR_SET"), "1");
  }
  // The order follows the loop, the interactive pass before the review pass. Both Cursor builds
  // above left no entry.
  EXPECT_EQ(vendor_calls, (std::vector<std::string>{"grok", "opencode", "grok review", "opencode review dir"}));

  // OpenCode's reviewer gets a private configuration directory of its own;
  // the one of the loop's launch is held until that launch deletes it.
  const std::string directory =
      (root_ / "state" / "opencode-reviewers" / "drav-opencode-reviewer-epoch7-agent_1").string();
  // The review build in the loop still holds the directory of agent-1, so a second one for the
  // same agent is refused. After Delete the same launch succeeds. The dash in the agent id appears
  // as an underscore in the directory name.
  ASSERT_FALSE(Build(AcpVendorDescriptors::OpenCode(), Review(), seams));
  ReviewerHome::Of(HarnessId::kOpenCode)->Delete(directory, (root_ / "state").string(), Logger("test"));
  auto reviewer = Build(AcpVendorDescriptors::OpenCode(), Review(), seams);
  ASSERT_TRUE(reviewer) << reviewer.error().message;
  EXPECT_EQ(reviewer->reviewer_directory, directory);
  EXPECT_EQ(ModeOf(directory), 0700u);
  // The subdirectories are checked one by one because a private parent alone does not prove their
  // own modes.
  for (const char* sub : {"config", "home", "xdg-config"}) EXPECT_EQ(ModeOf(directory + "/" + sub), 0700u) << sub;
  // The entries are the NAME=value strings form of the environment map.
  auto entries = reviewer->EnvironmentEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "DRAV_AGENT_ID=agent-1"), entries.end());

  // Kiro's reviewer runs in a home of its own and trusts its built-in read
  // tools and its result channel's tools.
  auto kiro = Build(AcpVendorDescriptors::Kiro(), Review(), seams);
  ASSERT_TRUE(kiro) << kiro.error().message;
  ASSERT_TRUE(kiro->reviewer_directory);
  EXPECT_EQ(kiro->environment.at("KIRO_HOME"), *kiro->reviewer_directory);
  EXPECT_EQ(std::filesystem::path(*kiro->reviewer_directory).parent_path(), root_ / "state" / "kiro-reviewers");
  ASSERT_GE(kiro->args.size(), 3u);
  EXPECT_EQ(kiro->args[1], "--trust-tools");
  // Only the beginning is compared, because the result channel's wire name goes on with a random
  // suffix.
  EXPECT_TRUE(kiro->args[2].starts_with("fs_read,thinking,@drav-flow-result-")) << kiro->args[2];
}

// Refuses every launch, as OpenCode's reviewer confinement does a server
// name its permission table cannot hold.
class RefusingVendorEnvironment final : public IAcpVendorEnvironment {
 public:
  // The map is left untouched and the error is returned at once, which makes the build fail after
  // the reviewer's directory already exists.
  Result<void> Apply(EnvironmentMap&, const AcpVendorEnvironmentInputs&) const override {
    return Error::Make(ErrorReason::kInvalidOperation, "opencode_reviewer_permission_unsafe_server_name: refused");
  }
};

// A reviewer refused after its isolated directory was made leaves nothing.
TEST_F(AcpChildCommandLineTest, AReviewerRefusedByItsVendorEnvironmentLeavesNoDirectory) {
  AcpLaunchParts seams = Parts();
  seams.vendor_environment = MakeShared<RefusingVendorEnvironment>();
  auto refused = Build(AcpVendorDescriptors::OpenCode(), Review(), seams);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "opencode_reviewer_permission_unsafe_server_name: refused");
  // The root has to be there, which shows that the launch got as far as making directories; only
  // the reviewer's own directory is gone.
  ASSERT_TRUE(std::filesystem::is_directory(root_ / "state" / "opencode-reviewers"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "state" / "opencode-reviewers"));
  // The same launch succeeds once the refusal is gone: nothing of it was held.
  EXPECT_TRUE(Build(AcpVendorDescriptors::OpenCode(), Review()));
}

TEST_F(AcpChildCommandLineTest, ReviewerDirectoryOfAnAgentIdThatIsNotAFileNameStaysInItsRoot) {
  // Both ids contain a slash. Pasted unchanged into the directory name, it would add a level to
  // the path, and the parent would no longer be the common root that is checked below.
  for (const char* id : {"../escape", "a/b"}) {
    auto reviewer =
        Build(AcpVendorDescriptors::OpenCode(), Review().With([&](RuntimeStartContext& c) { c.agent_id = id; }));
    ASSERT_TRUE(reviewer) << id << reviewer.error().message;
    EXPECT_EQ(std::filesystem::path(*reviewer->reviewer_directory).parent_path(),
              root_ / "state" / "opencode-reviewers")
        << id;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "state" / "escape"));
  // An empty id is refused: it gives no name that could tell one agent's directory from another's.
  EXPECT_FALSE(
      Build(AcpVendorDescriptors::OpenCode(), Review().With([&](RuntimeStartContext& c) { c.agent_id = ""; })));
}

TEST_F(AcpChildCommandLineTest, ReviewFlowServersAuthenticateByTheirDeliveryMode) {
  const RuntimeStartContext context = Review().With([](RuntimeStartContext& c) {
    // Setting an identity without suffixes in the context makes the server names predictable, so
    // whole specifications can be compared.
    c.launch_identity = std::make_shared<const LaunchIdentity>(LaunchIdentity::ForLaunch(false));
  });
  // The result channel comes first without being asked for, and the allowlisted server follows. By
  // default both get the server URL, and only the result channel also gets the agent id.
  auto plain = AcpReviewFlowMcp::Build(context, {"drav-sessions"});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0], (AcpMcpServerSpec{"drav-flow-result", "/opt/drav/bin/drav", {"mcp", "flow-result"},
                                           {{"DRAV_URL", "https://team.example"}, {"DRAV_FLOW_AGENT_ID", "agent-1"}}}));
  EXPECT_EQ((*plain)[1].name, "drav-sessions");
  EXPECT_EQ((*plain)[1].env, (std::vector<AcpMcpServerEnvVar>{{"DRAV_URL", "https://team.example"}}));

  // A borrowed snapshot adds the review-context server although the allowlist is empty. It runs
  // the same review subcommand, switched by a mode variable, and gets its capability URL in place
  // of DRAV_URL.
  auto borrowed = AcpReviewFlowMcp::Build(context.With([](RuntimeStartContext& c) {
    c.is_borrowed_snapshot = true;
    c.review_context_capability_url = "https://team.example/rc";
  }), {});
  ASSERT_TRUE(borrowed);
  ASSERT_EQ(borrowed->size(), 2u);
  EXPECT_EQ((*borrowed)[1], (AcpMcpServerSpec{"drav-review-context", "/opt/drav/bin/drav", {"mcp", "review"},
                                              {{"DRAV_REVIEW_CONTEXT_MODE", "1"},
                                               {"DRAV_REVIEW_CONTEXT_URL", "https://team.example/rc"}}}));
}

TEST_F(AcpChildCommandLineTest, InteractiveServersPutTheToolsOwnFirstUnlessPrivate) {
  const std::vector<AcpMcpServerSpec> own = {AcpMcpServerSpec{"mine", "/bin/mine", {}, {}}};
  const auto grok = AcpChildCommandLine::InteractiveMcpServers(AcpVendorDescriptors::Grok(), Interactive(), own);
  // Grok gets the full set of the tool's own servers and then the user's, hence one more than the
  // registry holds. The first one must run the binary from the context.
  ASSERT_EQ(grok.size(), DravMcpServers::All().size() + 1);
  EXPECT_EQ(grok.front().command, "/opt/drav/bin/drav");
  EXPECT_EQ(grok.front().env, (std::vector<AcpMcpServerEnvVar>{{"DRAV_URL", "https://team.example"}}));
  EXPECT_EQ(grok.back(), own.front());

  const auto hidden = AcpChildCommandLine::InteractiveMcpServers(
      AcpVendorDescriptors::Grok(), Interactive().With([](RuntimeStartContext& c) { c.is_private = true; }), own);
  // A private session gets only the user's servers, so the tool's own are left out and not merely
  // stripped of their URL.
  EXPECT_EQ(hidden, own);
  // For Cursor the list passes through unchanged even when the session is not private.
  EXPECT_EQ(AcpChildCommandLine::InteractiveMcpServers(AcpVendorDescriptors::Cursor(), Interactive(), own), own);

  // Without a server URL the variable is left out altogether instead of being passed with an empty
  // value.
  const auto offline = AcpInteractiveDravMcp::Build(
      Interactive().With([](RuntimeStartContext& c) { c.server_url.reset(); }), "grok");
  for (const AcpMcpServerSpec& server : offline) EXPECT_TRUE(server.env.empty()) << *server.name;
}

TEST_F(AcpChildCommandLineTest, ModelHelpers) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> dropped;
    bool picked;
    std::optional<std::string> owed;
    std::optional<std::string> requested;
  };
  // A model counts as picked unless it is missing, empty or the word default in whatever letter
  // case. The explanation owed names the dropped pick if there is one and otherwise the picked
  // model, so the last row explains old-pick while it requests gpt-5. Where nothing was picked,
  // the request falls back to the configured override.
  const std::vector<Case> cases = {
      {"gpt-5", std::nullopt, true, "gpt-5", "gpt-5"},
      {"DeFault", std::nullopt, false, std::nullopt, "configured"},
      {"", "old-pick", false, "old-pick", "configured"},
      {std::nullopt, std::nullopt, false, std::nullopt, "configured"},
      {"gpt-5", "old-pick", true, "old-pick", "gpt-5"},
  };
  AcpLaunchSettings settings = Settings();
  // The override is set once for all rows, so a row that expects another requested model shows
  // that the launch's own pick goes first.
  settings.model_override = "configured";
  for (const Case& c : cases) {
    RuntimeStartContext context = Interactive().With([&](RuntimeStartContext& x) {
      x.model = c.model;
      x.dropped_model_pick = c.dropped;
    });
    EXPECT_EQ(AcpChildCommandLine::LaunchPickedTheModel(context), c.picked) << c.model.value_or("(none)");
    EXPECT_EQ(AcpChildCommandLine::ModelOwedAnExplanation(context), c.owed) << c.model.value_or("(none)");
    EXPECT_EQ(AcpChildCommandLine::ResolveRequestedModel(settings, context), c.requested);
  }
}

}  // namespace
}  // namespace drav
