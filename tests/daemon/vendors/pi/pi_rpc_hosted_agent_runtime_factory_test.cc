/*
 * Checks two static functions of the factory, the validation of a reviewer's start context and the
 * building of the child's spawn request, without starting a process. The tests share one complete
 * context and change a field or two of a copy, so a different result can be traced to that change.
 * Refusals are compared by their full text and arguments as a whole list, while the environment is
 * searched only for single entries.
 */
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime_factory.h"
#include "daemon/acp/launch_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {
namespace {

// Passes validation as it stands. It sets no launch identity, model, daemon id or allowlist; a
// test that needs one adds it.
RuntimeStartContext ReviewerContext() {
  RuntimeStartContext context;
  context.agent_id = "r1";
  context.prompt = "review the diff";
  context.is_review_flow = true;
  context.server_url = "http://127.0.0.1:9";
  context.brindaval_path = "/bin/drav";
  context.worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo::Borrowed("/work/tree"));
  return context;
}

TEST(PiRpcHostedAgentRuntimeFactoryTest, AReviewersContextIsCheckedInOrderAndRenewedWithThePlainResultChannel) {
  struct Case {
    std::string name;
    std::function<void(RuntimeStartContext&)> change;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"complete", [](RuntimeStartContext&) {}, ""},
      {"a blank server url", [](RuntimeStartContext& c) { c.server_url = "  "; },
       "pi_reviewer_launch_context_incomplete: the result channel needs a server url, a drav path and an agent id."},
      {"no drav path", [](RuntimeStartContext& c) { c.brindaval_path.reset(); },
       "pi_reviewer_launch_context_incomplete: the result channel needs a server url, a drav path and an agent id."},
      {"no prompt", [](RuntimeStartContext& c) { c.prompt = "\t"; },
       "pi_reviewer_launch_context_incomplete: a reviewer needs a first prompt to run."},
      {"a command after blanks", [](RuntimeStartContext& c) { c.prompt = "  /review"; },
       "pi_reviewer_prompt_is_command: a reviewer prompt may not begin with '/', which Pi runs as a command."},
      {"a server no reviewer may use", [](RuntimeStartContext& c) { c.mcp_allowlist = {{"drav-flows"}}; },
       "pi_reviewer_allowlist_rejected: 'drav-flows' is not an auto-approvable review-flow server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept as a named variable because the launch identity asserted further down is read from this
    // same object after the call.
    RuntimeStartContext context = ReviewerContext().With(c.change);
    Result<std::vector<AcpMcpServerSpec>> servers = PiRpcHostedAgentRuntimeFactory::ValidateReviewerContext(context);
    // An empty refusal marks the accepted case; a refused one stops here, since it has no server
    // list to look at.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(servers);
      EXPECT_EQ(servers.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(servers) << servers.error().message;
    ASSERT_TRUE(context.launch_identity);
    EXPECT_EQ(context.launch_identity->ResultChannelWireName(), "drav-flow-result");
    // With no allowlist given, the list holds just the result channel, under the same name as the
    // identity's wire name.
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0].name, "drav-flow-result");
  }
}

TEST(PiRpcHostedAgentRuntimeFactoryTest, AReviewerGetsSeventeenArgumentsAndALockedDownEnvironment) {
  DaemonConfig config;
  config.programs.pi_path = "/opt/pi";
  RuntimeStartContext context = ReviewerContext();
  // With this model value, neither argument list below carries a model option.
  context.model = "DEFAULT";
  const PiReviewerLaunchPaths paths = PiReviewerLaunchPaths::In("/state/pi-reviewers/d");
  const std::vector<PiReviewerTool> surface = {{.pi_name = "read_file"}, {.pi_name = "git_diff"}};
  // The context still says is_review_flow, yet only two arguments come out: the launch arguments,
  // not that flag, bring in the reviewer's options.
  const SpawnRequest interactive = PiRpcHostedAgentRuntimeFactory::BuildPsi(config, context, std::nullopt);
  EXPECT_EQ(interactive.args, (std::vector<std::string>{"--mode", "rpc"}));
  const SpawnRequest reviewer =
      PiRpcHostedAgentRuntimeFactory::BuildPsi(config, context, PiReviewerLaunchArgs{paths, surface});
  EXPECT_EQ(reviewer.file_name, "/opt/pi");
  EXPECT_EQ(reviewer.working_directory, "/work/tree");
  // Comparing the whole vector fixes the order too. The tool names are joined by commas in the
  // order of the surface, and the empty string is an argument of its own, the value of
  // --append-system-prompt.
  EXPECT_EQ(reviewer.args,
            (std::vector<std::string>{
                "--mode", "rpc", "--no-extensions", "-e", "/state/pi-reviewers/d/drav-reviewer.ts", "--tools",
                "read_file,git_diff", "--no-context-files", "--no-skills", "--no-prompt-templates", "--no-themes",
                "--system-prompt", "/state/pi-reviewers/d/system-prompt.md", "--append-system-prompt", "", "--offline",
                "--session-dir", "/state/pi-reviewers/d/sessions"}));
  auto has = [&](const std::string& entry) {
    return std::find(reviewer.environment.begin(), reviewer.environment.end(), entry) != reviewer.environment.end();
  };
  EXPECT_TRUE(has("DRAV_PI_REVIEWER_MANIFEST=/state/pi-reviewers/d/manifest.json"));
  EXPECT_TRUE(has("DRAV_PI_PURE=1"));
  EXPECT_TRUE(has("DRAV_AGENT_ID=r1"));
}

// A private agent is named by no variable of its child, as every other
// hosted runtime's child.
TEST(PiRpcHostedAgentRuntimeFactoryTest, APrivateAgentsChildCarriesNoAgentOrDaemonRun) {
  DaemonConfig config;
  config.programs.pi_path = "/opt/pi";
  // The daemon id and epoch are filled in so that their absence for a private agent can only come
  // from is_private.
  RuntimeStartContext context = ReviewerContext().With([](RuntimeStartContext& c) {
    c.is_review_flow = false;
    c.daemon_id = "d1";
    c.daemon_epoch = "e1";
  });
  // The run that is not private is the control: it shows that the three variables are normally
  // set.
  for (const bool is_private : {false, true}) {
    SCOPED_TRACE(is_private ? "private" : "not private");
    const SpawnRequest request = PiRpcHostedAgentRuntimeFactory::BuildPsi(
        config, context.With([is_private](RuntimeStartContext& c) { c.is_private = is_private; }), std::nullopt);
    // The trailing '=' makes the prefix match the whole variable name, so a longer name with the
    // same beginning does not count.
    for (std::string_view name : {"DRAV_AGENT_ID=", "DRAV_DAEMON_ID=", "DRAV_DAEMON_EPOCH="}) {
      const bool named = std::any_of(request.environment.begin(), request.environment.end(),
                                     [name](const std::string& entry) { return entry.starts_with(name); });
      EXPECT_EQ(named, !is_private) << name;
    }
  }
}

}  // namespace
}  // namespace drav
