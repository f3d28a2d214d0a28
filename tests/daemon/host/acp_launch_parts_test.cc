/*
 * Checks the launch parts a daemon gives its ACP vendors: the variables added to a child's
 * environment, the reviewer gates, and the lookup of programs with their versions. The gate and
 * program tests use real files in a scratch directory, where a stored affirmation or a small
 * script stands in for the user's state and installed programs. The tests share no state.
 */
#include "daemon/host/acp_launch_parts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config/binary_probe.h"
#include "daemon/config/reviewer_consent.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

class AcpLaunchPartsTest : public testing_support::ScratchDirTest {};

// Every OpenCode child runs pure; a Grok reviewer runs with the program's
// Claude and Cursor features off and no subagents; an OpenCode reviewer is
// confined, and one whose directories were not made is refused.
TEST_F(AcpLaunchPartsTest, VendorVariablesPerVendorAndLaunch) {
  const AcpVendorLaunchEnvironment vendor_environment;
  const std::vector<AcpMcpServerSpec> servers;
  auto apply = [&](std::string_view vendor, bool review) {
    // A fresh map for each call, with PATH in it to show that existing variables survive. No
    // reviewer directories are passed, which is what the OpenCode review below is refused for.
    EnvironmentMap environment{{"PATH", "/usr/bin"}};
    Result<void> applied = vendor_environment.Apply(
        environment, AcpVendorEnvironmentInputs{
                         .vendor = vendor, .is_review_flow = review, .review_servers = &servers, .home = "/h"});
    return std::make_pair(applied, environment);
  };

  auto [grok_interactive, grok_interactive_env] = apply("grok", false);
  ASSERT_TRUE(grok_interactive);
  EXPECT_EQ(grok_interactive_env, (EnvironmentMap{{"PATH", "/usr/bin"}}));

  auto [grok_review, grok_review_env] = apply("grok", true);
  ASSERT_TRUE(grok_review);
  // PATH, the ten feature switches and GROK_SUBAGENTS make 12, so an extra variable fails the test
  // too.
  EXPECT_EQ(grok_review_env.size(), 12u);
  for (const char* name : {"GROK_CLAUDE_MCPS_ENABLED", "GROK_CLAUDE_HOOKS_ENABLED", "GROK_CLAUDE_SKILLS_ENABLED",
                           "GROK_CLAUDE_RULES_ENABLED", "GROK_CLAUDE_AGENTS_ENABLED", "GROK_CURSOR_MCPS_ENABLED",
                           "GROK_CURSOR_HOOKS_ENABLED", "GROK_CURSOR_SKILLS_ENABLED", "GROK_CURSOR_RULES_ENABLED",
                           "GROK_CURSOR_AGENTS_ENABLED"}) {
    EXPECT_EQ(grok_review_env[name], "false") << name;
  }
  EXPECT_EQ(grok_review_env["GROK_SUBAGENTS"], "0");

  auto [open_code, open_code_env] = apply("opencode", false);
  ASSERT_TRUE(open_code);
  EXPECT_EQ(open_code_env["OPENCODE_PURE"], "1");

  auto [open_code_review, unused] = apply("opencode", true);
  ASSERT_FALSE(open_code_review);
  EXPECT_EQ(open_code_review.error().code, ErrorReason::kInvalidOperation);

  const OpenCodeReviewerDirs dirs{(root_ / "r/config").string(), (root_ / "r/home").string(),
                                  (root_ / "r/xdg-config").string()};
  const json::JsonObject user_config;
  // HOME starts as the user's own, so the check below proves that it is replaced and not merely
  // filled in when absent.
  EnvironmentMap confined{{"HOME", (root_ / "user").string()}};
  ASSERT_TRUE(vendor_environment.Apply(confined, AcpVendorEnvironmentInputs{.vendor = "opencode",
                                                                            .is_review_flow = true,
                                                                            .review_servers = &servers,
                                                                            .open_code_dirs = &dirs,
                                                                            .open_code_user_config = &user_config,
                                                                            .home = "/h"}));
  EXPECT_EQ(confined["OPENCODE_PURE"], "1");
  EXPECT_EQ(confined["HOME"], dirs.home);
  // The first 12 characters are the rule that denies everything; whatever follows it is left open
  // here.
  EXPECT_EQ(confined["OPENCODE_PERMISSION"].substr(0, 12), R"({"*":"deny",)");
}

// The gates read the affirmed version from the state directory and refuse
// in each vendor's words.
TEST_F(AcpLaunchPartsTest, ReviewerGatesOverTheStateDirectory) {
  const std::string state = (root_ / "state").string();
  // Affirms a version for kiro alone, so grok's lookup below shows that affirmations are kept per
  // vendor and that a missing one reads as nullopt.
  ASSERT_TRUE(ReviewerVersionStore::For(state, "kiro").Affirm("1.3.0"));
  const StoredReviewerGates gates(state);
  EXPECT_EQ(gates.AffirmedVersion("kiro"), "1.3.0");
  EXPECT_EQ(gates.AffirmedVersion("grok"), std::nullopt);

  // The inputs are the gate's switch, the installed version and the affirmed one. The affirmed
  // version is a lower bound: 1.4.0 over 1.3.0 passes, 1.2.0 under 1.3.0 is refused.
  EXPECT_EQ(gates.Refusal("kiro", {true, "1.4.0", "1.3.0"}), std::nullopt);
  const std::optional<std::string> below = gates.Refusal("kiro", {true, "1.2.0", "1.3.0"});
  ASSERT_TRUE(below);
  EXPECT_TRUE(below->starts_with("kiro_reviewer_version_below_minimum: kiro-cli 1.2.0 is installed")) << *below;
  EXPECT_EQ(gates.Refusal("opencode", {true, "1.4.0", "1.4.0"}), std::nullopt);
  const std::optional<std::string> off = gates.Refusal("opencode", {false, std::nullopt, std::nullopt});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->starts_with("opencode_unattended_reviewer_disabled: ")) << *off;
  // The same closed inputs that refuse opencode do not stop cursor, so the verdict depends on the
  // vendor.
  EXPECT_EQ(gates.Refusal("cursor", {false, std::nullopt, std::nullopt}), std::nullopt);
}

// Programs are found on the probe and asked for their version; one that
// does not resolve has none.
TEST_F(AcpLaunchPartsTest, ProgramsAndTheirVersionsComeFromTheProbe) {
  const std::string kiro = testing_support::WriteFakeProgram(root_ / "bin" / "kiro-cli", "echo 'kiro-cli 1.4.0'");
  // The probe searches just the scratch bin directory, so a kiro-cli or gemini installed on the
  // machine cannot change the result. The version is cut out of the program's output, "kiro-cli
  // 1.4.0" giving "1.4.0".
  const ProbedPrograms programs(std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}),
                                CancelToken());
  EXPECT_EQ(programs.Resolve("kiro-cli"), kiro);
  EXPECT_EQ(programs.InstalledVersion("kiro-cli"), "1.4.0");
  EXPECT_EQ(programs.Resolve("gemini"), std::nullopt);
  EXPECT_EQ(programs.InstalledVersion("gemini"), std::nullopt);
}

}  // namespace
}  // namespace drav
