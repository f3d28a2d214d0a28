/*
 * Compares what is settled before a Muse host is started: session id, permission profile, MCP
 * servers, command line and environment. The planner is called directly with a start context, a
 * configuration and a manual clock, and no process is run. For a reviewer, BuildPlan also writes
 * to the context it is given, leaving a launch identity there on success and none on refusal. The
 * fixture supplies a reviewer's context, which tests alter before planning.
 */
#include "daemon/vendors/muse/muse_launch_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/element_access.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

class MuseLaunchPlanTest : public ::testing::Test {
 protected:
  // The config root is the default one for this home, so no configuration directory has to be
  // passed on to the MCP servers until a test moves it.
  MuseLaunchPlanTest() {
    config_.paths.home = UserHome{"/home/someone"};
    config_.paths.config_root = ConfigRoot::UnderHome("/home/someone");
  }

  // Fills in what a reviewer needs: agent id, server url, drav path and first prompt. The refusal
  // cases then alter one field each, so the message can be traced to that field.
  RuntimeStartContext Reviewer() const {
    RuntimeStartContext context;
    context.agent_id = "agent-7";
    context.is_review_flow = true;
    context.server_url = "https://drav.example";
    context.brindaval_path = "/opt/drav/bin/drav";
    context.prompt = "Review the change.";
    context.flow_result_capability_url = "https://drav.example/cap/1";
    return context;
  }

  DaemonConfig config_;
  testing_support::ManualClock clock_;
};

TEST_F(MuseLaunchPlanTest, AnInteractiveLaunchAsksAndMayResumeInCanonicalForm) {
  // An untouched context counts as interactive, since nothing marks it as a review flow.
  RuntimeStartContext context;
  Result<MuseLaunchPlan> fresh = MuseLaunchPlanner::BuildPlan(context, config_, clock_);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->is_reviewer);
  EXPECT_EQ(fresh->permission_profile, ":ask-me");
  EXPECT_EQ(fresh->approval_mode, "onRequest");
  EXPECT_EQ(fresh->resume_session_id, std::nullopt);
  EXPECT_EQ(fresh->minted_session_id.size(), 36u);
  // The id has 32 hex digits and 4 hyphens, 36 characters in all. Index 14 is the first digit of
  // the third group (8 + 1 + 4 + 1), which holds the UUID version, here 7.
  EXPECT_EQ(fresh->minted_session_id[14], '7');

  // Capitals, missing hyphens and braces are three spellings of one id, and the plan must hold the
  // lowercase hyphenated form.
  for (const char* given : {"0190F0C2-1234-7ABC-8DEF-0123456789AB", "0190f0c212347abc8def0123456789ab",
                            "{0190f0c2-1234-7abc-8def-0123456789ab}"}) {
    SCOPED_TRACE(given);
    context.resume_session_id = given;
    Result<MuseLaunchPlan> resumed = MuseLaunchPlanner::BuildPlan(context, config_, clock_);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(resumed->resume_session_id, "0190f0c2-1234-7abc-8def-0123456789ab");
    // A resumed session keeps its id, so no new one is minted.
    EXPECT_EQ(resumed->minted_session_id, "0190f0c2-1234-7abc-8def-0123456789ab");
  }
}

TEST_F(MuseLaunchPlanTest, ReviewerRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    void (*change)(RuntimeStartContext&);
    const char* refusal;
  };
  // The first two cases show the order: "nope" is also an attempt to resume, yet it is refused for
  // its form first. A blank path counts as missing, and spaces before the slash do not hide a
  // command.
  const Case cases[] = {
      {"bad resume id", [](RuntimeStartContext& c) { c.resume_session_id = "nope"; },
       "muse_resume_session_invalid: 'nope' is not a Muse session id."},
      {"resume", [](RuntimeStartContext& c) { c.resume_session_id = "0190f0c2-1234-7abc-8def-0123456789ab"; },
       "muse_reviewer_resume_unsupported: a resumed Muse session cannot be given the reviewer's read-only profile, "
       "approval mode or MCP servers, so a reviewer always starts a new session."},
      {"no drav path", [](RuntimeStartContext& c) { c.brindaval_path = " "; },
       "muse_reviewer_launch_context_incomplete: the result channel needs a server url, a drav path and an agent "
       "id."},
      {"no prompt", [](RuntimeStartContext& c) { c.prompt.reset(); },
       "muse_reviewer_launch_context_incomplete: a reviewer needs a first prompt to run."},
      {"command", [](RuntimeStartContext& c) { c.prompt = "  /review"; },
       "muse_reviewer_prompt_is_command: a reviewer prompt may not begin with '/', which Muse runs as a command."},
      {"allowlist", [](RuntimeStartContext& c) { c.mcp_allowlist = std::vector<std::string>{"drav-launch"}; },
       "muse_reviewer_allowlist_rejected: 'drav-launch' is not an auto-approvable review-flow server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeStartContext context = Reviewer();
    c.change(context);
    Result<MuseLaunchPlan> plan = MuseLaunchPlanner::BuildPlan(context, config_, clock_);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.refusal);
    // The context is the caller's own object, so a refused plan must not leave an identity behind
    // in it.
    EXPECT_EQ(context.launch_identity, nullptr);
  }
}

TEST_F(MuseLaunchPlanTest, AReviewerGetsItsIdentityServersAndAdmittedTools) {
  RuntimeStartContext context = Reviewer();
  // Slashes inside the text are allowed; a prompt is refused when it begins with one.
  context.prompt = "Look at a/b and c/d.";
  context.mcp_allowlist = std::vector<std::string>{"drav-review"};
  Result<MuseLaunchPlan> plan = MuseLaunchPlanner::BuildPlan(context, config_, clock_);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_NE(context.launch_identity, nullptr);
  EXPECT_TRUE(plan->is_reviewer);
  EXPECT_EQ(plan->permission_profile, ":read-only");
  ASSERT_TRUE(plan->mcp_servers);
  std::string result_key = context.launch_identity->ResultChannelWireName();
  // Server keys carry underscores in place of hyphens, so the wire name is converted the same way
  // before the lookup.
  for (char& c : result_key) c = c == '-' ? '_' : c;
  const std::optional<json::JsonElement> result_server = json::MemberOf(*plan->mcp_servers, result_key);
  ASSERT_TRUE(result_server) << plan->mcp_servers->text();
  EXPECT_EQ(json::StringMemberOf(*result_server, "transport"), "stdio");
  EXPECT_EQ(json::StringMemberOf(*result_server, "mode"), "required");
  // The config root is the default here, so the server's environment does not name it.
  EXPECT_FALSE(json::MemberOf(*json::MemberOf(*result_server, "env"), "DRAV_CONFIG_DIR"));
  EXPECT_TRUE(plan->admitted_tools.contains("mcp__" + result_key + "__submit_review_result"));
  // Fixes the size of the whole set, so a tool admitted by mistake fails the test even though it
  // is not named.
  EXPECT_EQ(plan->admitted_tools.size(), 2u + 6u);
}

TEST_F(MuseLaunchPlanTest, RenderedServersAreKeyedWithUnderscoresAndCarryANonDefaultRoot) {
  // "a--b" and "a_-b" both become "a__b". The later server replaces the earlier one entirely,
  // arguments and environment included, but stays in the first one's place, ahead of "c".
  std::vector<AcpMcpServerSpec> servers(3);
  servers[0] = {"a--b", "cmd", {"x", "y"}, {{"K", "v"}, {"DRAV_CONFIG_DIR", "old"}, {"N", std::nullopt}}};
  servers[1] = {"c", std::nullopt, {}, {}};
  servers[2] = {"a_-b", "later", {}, {}};
  EXPECT_EQ(MuseLaunchPlanner::RenderMcpServers(servers, "/etc/drav").text(),
            R"({"a__b":{"transport":"stdio","command":"later","args":[],"env":{"DRAV_CONFIG_DIR":"/etc/drav"},)"
            R"("mode":"required"},"c":{"transport":"stdio","command":null,"args":[],"env":{"DRAV_CONFIG_DIR":)"
            R"("/etc/drav"},"mode":"required"}})");
  // Without the third server the first one shows. With no root given, its own DRAV_CONFIG_DIR
  // stays "old", and a variable without a value is written as null.
  servers.pop_back();
  EXPECT_EQ(MuseLaunchPlanner::RenderMcpServers(servers, std::nullopt).text(),
            R"({"a__b":{"transport":"stdio","command":"cmd","args":["x","y"],"env":{"K":"v","DRAV_CONFIG_DIR":"old",)"
            R"("N":null},"mode":"required"},"c":{"transport":"stdio","command":null,"args":[],"env":{},)"
            R"("mode":"required"}})");

  EXPECT_EQ(MuseLaunchPlanner::NonDefaultConfigDir(config_), std::nullopt);
  // A trailing slash does not make the default root a different one.
  config_.paths.config_root = ConfigRoot("/home/someone/.config/drav/");
  EXPECT_EQ(MuseLaunchPlanner::NonDefaultConfigDir(config_), std::nullopt);
  config_.paths.config_root = ConfigRoot("/srv/drav-config");
  EXPECT_EQ(MuseLaunchPlanner::NonDefaultConfigDir(config_), "/srv/drav-config");
}

TEST_F(MuseLaunchPlanTest, TheCommandLineAndEnvironmentOfTheChild) {
  RuntimeStartContext context;
  context.agent_id = "agent-1";
  // "DEFAULT" stands for no choice, so the command line has no --model and the daemon's own model,
  // once set, is used.
  context.model = "DEFAULT";
  EXPECT_EQ(MuseLaunchArgs::For(config_, context, false),
            (std::vector<std::string>{"serve", "--provider", "meta", "--trust-workspace", "--sandbox-network",
                                      "proxy-only"}));
  config_.programs.muse_model = "daemon-model";
  EXPECT_EQ(MuseLaunchArgs::ResolveModel(config_, context), "daemon-model");
  context.model = "picked";
  // An explicit model wins over the daemon's. The last argument asks for a reviewer, which loses
  // --trust-workspace and gets the restricted network and --disable-write.
  EXPECT_EQ(MuseLaunchArgs::For(config_, context, true),
            (std::vector<std::string>{"serve", "--provider", "meta", "--model", "picked", "--sandbox-network",
                                      "restricted", "--disable-write"}));

  auto worktree = std::make_shared<WorktreeInfo>();
  worktree->path = "/work/tree";
  context.worktree = worktree;
  context.daemon_id = "d-1";
  // An empty epoch must leave the variable out altogether, not pass it on with an empty value; the
  // last loop looks for its name.
  context.daemon_epoch = "";
  context.server_url = "https://drav.example";
  config_.programs.muse_path = "/opt/muse/bin/muse";
  const SpawnRequest request = MuseLaunchPlanner::BuildSpawnRequest(config_, context, false);
  EXPECT_EQ(request.file_name, "/opt/muse/bin/muse");
  EXPECT_EQ(request.working_directory, "/work/tree");
  EXPECT_TRUE(request.pipe_stdin);
  // Matches a whole NAME=value entry, so a wrong value fails like a missing one.
  const auto has = [&](const std::string& entry) {
    return std::find(request.environment.begin(), request.environment.end(), entry) != request.environment.end();
  };
  EXPECT_TRUE(has("DRAV_AGENT_ID=agent-1"));
  EXPECT_TRUE(has("DRAV_DAEMON_ID=d-1"));
  EXPECT_TRUE(has("DRAV_URL=https://drav.example"));
  for (const std::string& entry : request.environment) EXPECT_FALSE(entry.starts_with("DRAV_DAEMON_EPOCH=")) << entry;
}

}  // namespace
}  // namespace drav
