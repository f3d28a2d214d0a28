/*
 * Checks the files, modes and links that make up the private home of an Antigravity child, and how
 * its model listing is parsed and given an environment. The tests call the daemon's classes
 * directly on a temporary directory, without a daemon or server, and read the results back from
 * disk. Launch homes come from AntigravityLaunchHome::Create, where the flag before the logger
 * chooses between a reviewer with allow rules and an interactive agent without them.
 */
#include "daemon/vendors/antigravity/antigravity_launch_home.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/vendors/antigravity/antigravity_home_keychain.h"
#include "daemon/vendors/antigravity/antigravity_model_list.h"
#include "tests/support/captured_log.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  // Zeroed first, so a path that cannot be examined should yield mode 0 and fail the comparison.
  // The mask drops the file type but keeps the set-id and sticky bits, so 0600 means that those
  // are clear too.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Everything but the name is fixed, which lets a test spell out the resulting configuration word
// for word.
AcpMcpServerSpec Server(std::string name) {
  AcpMcpServerSpec server;
  server.name = std::move(name);
  server.command = "/usr/bin/drav";
  server.args = {"mcp", "flow-result"};
  server.env = {AcpMcpServerEnvVar{.name = "DRAV_FLOW_RESULT_URL", .value = "https://cap.example/secret"}};
  return server;
}

class AntigravityLaunchHomeTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  Logger logger_{"agy-home-test"};
};

TEST_F(AntigravityLaunchHomeTest, AReviewersHomeHoldsItsServersAndAllowRulesOwnerOnly) {
  // The agent id has a space on purpose: "agent 1" must come out as agent_1 in the folder name.
  const Result<std::string> home =
      AntigravityLaunchHome::Create(dir_.path(), "e1", "agent 1", {Server("drav-flow-result")}, true, logger_);
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_EQ(fs::path(*home).filename(), "drav-antigravity-reviewer-e1-agent_1");
  const fs::path mcp = fs::path(*home) / ".gemini/config/mcp_config.json";
  const fs::path settings = fs::path(*home) / ".gemini/antigravity-cli/settings.json";
  // Compared as exact text, so member order and spacing count. The server's environment values are
  // written into this file, which makes its owner-only mode matter.
  EXPECT_EQ(testing_support::ReadText(mcp),
            R"({"mcpServers":{"drav-flow-result":{"command":"/usr/bin/drav","args":["mcp","flow-result"],)"
            R"("env":{"DRAV_FLOW_RESULT_URL":"https://cap.example/secret"}}}})");
  EXPECT_EQ(ModeOf(mcp), 0600);
  const std::string rules = testing_support::ReadText(settings);
  EXPECT_TRUE(rules.starts_with(R"({"agentMode":"","permissions":{"allow":[)")) << rules;
  EXPECT_NE(rules.find("\"mcp(drav-flow-result/submit_review_result)\""), std::string::npos) << rules;
  EXPECT_EQ(ModeOf(settings), 0600);
  EXPECT_EQ(ModeOf(*home), 0700);
}

TEST_F(AntigravityLaunchHomeTest, AnInteractiveHomeHasNoAllowRulesAndAnUnknownServerLeavesNoHome) {
  // A server name without allow rules is accepted here, because an interactive home writes none
  // and has nothing to look up.
  const Result<std::string> interactive =
      AntigravityLaunchHome::Create(dir_.path(), "e1", "a1", {Server("anything")}, false, logger_);
  ASSERT_TRUE(interactive);
  EXPECT_TRUE(fs::exists(fs::path(*interactive) / ".gemini/config/mcp_config.json"));
  EXPECT_FALSE(fs::exists(fs::path(*interactive) / ".gemini/antigravity-cli"));

  // One known and one unknown server: a single name without an entry refuses the whole home, even
  // when the others are fine.
  const Result<std::string> refused = AntigravityLaunchHome::Create(
      dir_.path(), "e1", "a2", {Server("drav-flow-result"), Server("my-server")}, true, logger_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "antigravity_reviewer_permission_unknown_server: injected MCP server 'my-server' has no entry"))
      << refused.error().message;
  // The failed result carries no path, so the folder is named by the pattern seen in the test
  // above.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "antigravity-reviewers" / "drav-antigravity-reviewer-e1-a2"));
}

TEST_F(AntigravityLaunchHomeTest, AFileOutsideTheHomeIsRefused) {
  EXPECT_TRUE(AntigravityLaunchHome::ResolveInsideHome("/h/home", "/h/home/.gemini/x", "x"));
  // The home itself, a sibling that merely begins with the same letters, and a path that climbs
  // out, /h/home/../other/x being /h/other/x. A plain prefix comparison would let all three
  // through.
  for (const char* outside : {"/h/home", "/h/homely/x", "/h/home/../other/x"}) {
    const Result<std::string> resolved = AntigravityLaunchHome::ResolveInsideHome("/h/home/", outside, "x");
    ASSERT_FALSE(resolved) << outside;
    EXPECT_TRUE(resolved.error().message.starts_with("antigravity_reviewer_home_escaped_root: x resolved to '"));
  }
}

TEST_F(AntigravityLaunchHomeTest, TheLoginKeychainIsLinkedOnlyWhereOneExists) {
  const fs::path real = fs::path(dir_.path()) / "real";
  const fs::path launch = fs::path(dir_.path()) / "launch";
  fs::create_directories(launch);
  AntigravityHomeKeychain::Apply(real.string(), launch.string(), logger_);
  // With no keychain to link to, not even the parent folder is created.
  EXPECT_FALSE(fs::exists(launch / "Library"));

  fs::create_directories(real / "Library/Keychains");
  AntigravityHomeKeychain::Apply(real.string(), launch.string(), logger_);
  EXPECT_TRUE(fs::is_symlink(launch / "Library/Keychains"));
  EXPECT_EQ(fs::read_symlink(launch / "Library/Keychains"), real / "Library/Keychains");
  // A second link has an entry in its way: logged, and the launch goes on.
  testing_support::CapturedLog log;
  AntigravityHomeKeychain::Apply(real.string(), launch.string(), logger_);
  EXPECT_TRUE(log.Contains("could not link the login keychain into"));
}

TEST(AntigravityModelListTest, ListingLinesGiveIdentifiersAndLabels) {
  const AntigravityModelList list("/home/u", Logger("agy-list-test"));
  // An identifier ends at a double space or a tab, and trailing blanks are cut from the label. A
  // lone identifier serves as its own label, the heading and indented lines are skipped, and the
  // first of two equal identifiers wins.
  const std::optional<std::vector<VendorModelOption>> models = list.Parse(
      "Available Models:\n"
      "gemini-3-pro  Gemini 3 Pro\n"
      "gemini-3-flash\tGemini 3 Flash   \n"
      "claude-sonnet\n"
      "  indented  Skipped\n"
      "\tgpt\tSkipped too\n"
      "gemini-3-pro  A repeat\n"
      "\n");
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<VendorModelOption>{{"gemini-3-pro", "Gemini 3 Pro"},
                                                     {"gemini-3-flash", "Gemini 3 Flash"},
                                                     {"claude-sonnet", "claude-sonnet"}}));
  // A listing without a single model gives nullopt, not an empty list, so callers can tell that
  // there is nothing to advertise.
  EXPECT_EQ(list.Parse("No models here\n\n"), std::nullopt);
}

TEST_F(AntigravityLaunchHomeTest, TheListingRunsUnderAPrivateHomeWithoutTheUsersCarriers) {
  // The user's folder is never created, so preparing the environment must also succeed without
  // one.
  const AntigravityModelList list((fs::path(dir_.path()) / "user").string(), Logger("agy-list-test"));
  std::map<std::string, std::string> environment{{"HOME", "/home/u"},
                                                 {"XDG_CACHE_HOME", "/c"},
                                                 {"GEMINI_CLI_HOME", "/g"},
                                                 {"AGY_ADC_AUTH", "1"},
                                                 {"PATH", "/usr/bin"}};
  const Result<void> prepared = list.PrepareEnvironment(environment, (fs::path(dir_.path()) / "probe").string());
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The whole map is compared, so a leftover variable fails the test: HOME is replaced, TMPDIR
  // added, PATH kept, and the other three are gone.
  EXPECT_EQ(environment,
            (std::map<std::string, std::string>{{"HOME", (fs::path(dir_.path()) / "probe/home").string()},
                                                {"TMPDIR", (fs::path(dir_.path()) / "probe/home/tmp").string()},
                                                {"PATH", "/usr/bin"}}));
  EXPECT_TRUE(fs::is_directory(fs::path(dir_.path()) / "probe/home/tmp"));
}

}  // namespace
}  // namespace drav
