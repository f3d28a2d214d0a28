/*
 * Exercises how an OpenCode child's environment is prepared. The permission table is built from
 * the injected servers, the user's model and providers are read from their home, and both end up
 * as variables in the reviewer's environment while HOME and the configuration homes move to
 * isolated directories. The user's data homes are worked out from the old HOME, so that has to be
 * read before it is redirected. A server name the table cannot hold refuses the launch before the
 * environment is changed.
 */
#include "daemon/acp/opencode/opencode_launch_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/element_access.h"
#include "daemon/acp/opencode/opencode_reviewer_permissions.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// The command and arguments are fixed, so cases vary only in the name, which decides the
// permission key, and the env entries.
AcpMcpServerSpec OpenCodeServer(std::string name, std::vector<AcpMcpServerEnvVar> env = {}) {
  return AcpMcpServerSpec{std::move(name), "/bin/drav", {"mcp", "flow-result"}, std::move(env)};
}

class OpenCodeLaunchEnvironmentTest : public testing_support::ScratchDirTest {
 protected:
  // Only names the paths; a test that needs one of the directories has to create it.
  OpenCodeReviewerDirs Dirs() const {
    return {(root_ / "reviewer/config").string(), (root_ / "reviewer/home").string(),
            (root_ / "reviewer/xdg-config").string()};
  }
};

// The table's bytes for the one result channel; every injected server adds
// its own glob; a name that is blank or could widen the glob refuses.
TEST(OpenCodeReviewerPermissionsTest, DenyByDefaultTableAndServerNameRefusals) {
  // The text is compared byte for byte because order is part of the result: the catch-all deny
  // comes first, the built-in denials and allowances follow, and the server globs stand at the
  // end.
  Result<std::string> single = OpenCodeReviewerPermissions::Build({OpenCodeServer("drav-flow-result")});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single,
            R"({"*":"deny","write":"deny","edit":"deny","patch":"deny","bash":"deny","webfetch":"deny",)"
            R"("websearch":"deny","task":"deny","skill":"deny","todowrite":"deny","read":"allow","grep":"allow",)"
            R"("glob":"allow","list":"allow","drav-flow-result_*":"allow"})");
  // With no servers the table ends at the built-in allowances and gains no glob.
  Result<std::string> none = OpenCodeReviewerPermissions::Build({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ends_with(R"("list":"allow"})")) << *none;

  struct Case {
    std::string name;
    std::string outcome;  // the key added, or the refusal's code
  };
  // Letters, digits, dot, underscore and dash are accepted. A star, a slash, a space or a
  // non-ASCII letter is refused as unsafe, while an empty name or one of only blanks is refused as
  // unnamed.
  const std::vector<Case> cases = {
      {"drav-sessions-1a2b", R"("drav-sessions-1a2b_*":"allow")"},
      {"a.b_C-9", R"("a.b_C-9_*":"allow")"},
      {"a*b", "opencode_reviewer_permission_unsafe_server_name: injected MCP server 'a*b' contains"},
      {"a/b", "opencode_reviewer_permission_unsafe_server_name: injected MCP server 'a/b' contains"},
      {"a b", "opencode_reviewer_permission_unsafe_server_name: injected MCP server 'a b' contains"},
      {"caf\xC3\xA9", "opencode_reviewer_permission_unsafe_server_name"},
      {"", "opencode_reviewer_permission_unnamed_server: an injected MCP server has no wire name"},
      {" \t", "opencode_reviewer_permission_unnamed_server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> built =
        OpenCodeReviewerPermissions::Build({OpenCodeServer("drav-flow-result"), OpenCodeServer(c.name)});
    // An expected key begins with a quote, so the opencode_ prefix is enough to tell a refusal
    // code from a key.
    if (c.outcome.starts_with("opencode_")) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().code, ErrorReason::kInvalidOperation);
      EXPECT_TRUE(built.error().message.starts_with(c.outcome)) << built.error().message;
    } else {
      ASSERT_TRUE(built.has_value());
      // Globs follow the order of the servers, so the second server's key closes the table.
      EXPECT_TRUE(built->ends_with(R"("drav-flow-result_*":"allow",)" + c.outcome + "}")) << *built;
    }
  }
  // An unnamed server is refused also when its name is missing.
  AcpMcpServerSpec unnamed = OpenCodeServer("x");
  unnamed.name.reset();
  EXPECT_FALSE(OpenCodeReviewerPermissions::Build({unnamed}).has_value());
}

// The reviewer's environment: the user's real data homes kept or pinned,
// the user's configuration carried in the environment only, the isolated
// homes, the switches and the table; the credentials linked into the
// isolated home.
TEST_F(OpenCodeLaunchEnvironmentTest, ConfinesAReviewerStepByStep) {
  const std::string user = (root_ / "user").string();
  // The credentials directory must exist in the user's home for the link checked further down.
  fs::create_directories(root_ / "user/.aws");
  fs::create_directories(Dirs().home);
  const OpenCodeReviewerDirs dirs = Dirs();
  Result<json::JsonObject> config = json::ParseObject(R"({"model":"anthropic/claude","provider":{"a":{}}})");
  ASSERT_TRUE(config.has_value());

  // The entries stand for different rules. A data home that is set is kept, an empty state home
  // counts as unset and becomes .local/state under the user's home, and the missing cache home
  // becomes .cache there. The user's OPENCODE_CONFIG is removed, and the inherited configuration
  // content is replaced by the one passed in.
  EnvironmentMap environment{{"HOME", user},
                             {"XDG_DATA_HOME", "/kept/data"},
                             {"XDG_STATE_HOME", ""},
                             {"OPENCODE_CONFIG", "/user/opencode.json"},
                             {"OPENCODE_CONFIG_CONTENT", "{}"},
                             {"PATH", "/usr/bin"}};
  OpenCodeLaunchEnvironment::Apply(environment);
  // HOME is present in the map, so the fallback home given last must leave no trace in the result.
  ASSERT_TRUE(OpenCodeLaunchEnvironment::ApplyReviewer(environment, dirs, *config, {OpenCodeServer("drav-flow-result")},
                                                       "/not/used"));
  const EnvironmentMap expected{
      {"HOME", dirs.home},
      {"OPENCODE_CONFIG_CONTENT", R"({"model":"anthropic/claude","provider":{"a":{}}})"},
      {"OPENCODE_CONFIG_DIR", dirs.config_dir},
      {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
      {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"},
      {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
      {"OPENCODE_PERMISSION", *OpenCodeReviewerPermissions::Build({OpenCodeServer("drav-flow-result")})},
      {"OPENCODE_PURE", "1"},
      {"OPENCODE_TEST_HOME", dirs.home},
      {"PATH", "/usr/bin"},
      {"XDG_CACHE_HOME", user + "/.cache"},
      {"XDG_CONFIG_HOME", dirs.config_home},
      {"XDG_DATA_HOME", "/kept/data"},
      {"XDG_STATE_HOME", user + "/.local/state"},
  };
  // Comparing the whole map also catches a variable that should have been removed, such as
  // OPENCODE_CONFIG, or one added by accident.
  EXPECT_EQ(environment, expected);
  EXPECT_TRUE(fs::is_symlink(fs::path(dirs.home) / ".aws"));
  // The link points into the user's real home, so the credentials are reached and not copied.
  EXPECT_EQ(fs::read_symlink(fs::path(dirs.home) / ".aws"), fs::path(user) / ".aws");
  // Nothing of the configuration is written into the reviewer's directories.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "reviewer")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }

  // Without a HOME the given home is the user's; an empty configuration
  // removes an inherited one instead of passing "{}".
  EnvironmentMap bare{{"OPENCODE_CONFIG_CONTENT", R"({"model":"x"})"}};
  ASSERT_TRUE(OpenCodeLaunchEnvironment::ApplyReviewer(bare, dirs, json::JsonObject{}, {}, user));
  EXPECT_FALSE(bare.contains("OPENCODE_CONFIG_CONTENT"));
  EXPECT_EQ(bare["XDG_DATA_HOME"], user + "/.local/share");
  EXPECT_EQ(bare["HOME"], dirs.home);

  // A refused table leaves the environment as it was.
  EnvironmentMap refused{{"HOME", user}};
  // The star in the name makes the table fail. The map must still hold the user's HOME afterwards,
  // which requires the table to be built before the first variable is written.
  EXPECT_FALSE(OpenCodeLaunchEnvironment::ApplyReviewer(refused, dirs, *config, {OpenCodeServer("a*b")}, user));
  EXPECT_EQ(refused, (EnvironmentMap{{"HOME", user}}));
}

// The user's model and providers as OpenCode reads them from the child's
// environment: its HOME, else the daemon's home.
TEST_F(OpenCodeLaunchEnvironmentTest, UserConfigIsReadFromTheChildsEnvironment) {
  const fs::path user = root_ / "user";
  fs::create_directories(user / ".config/opencode");
  // The theme is there to be dropped: only the model survives from this configuration.
  std::ofstream(user / ".config/opencode/opencode.json") << R"({"model":"openai/gpt-5","theme":"dark"})";
  Result<json::JsonObject> from_home = OpenCodeLaunchEnvironment::UserConfig({{"HOME", user.string()}}, "/elsewhere");
  ASSERT_TRUE(from_home.has_value()) << from_home.error().message;
  EXPECT_EQ(json::ElementOf(*from_home)->text(), R"({"model":"openai/gpt-5"})");
  // An empty HOME is treated like a missing one, so the default home is read and gives the same
  // result.
  Result<json::JsonObject> from_default = OpenCodeLaunchEnvironment::UserConfig({{"HOME", ""}}, user.string());
  ASSERT_TRUE(from_default.has_value());
  EXPECT_EQ(*from_default, *from_home);
  // A home without a configuration file is no error and gives an empty object, which ApplyReviewer
  // turns into no variable at all.
  Result<json::JsonObject> empty = OpenCodeLaunchEnvironment::UserConfig({{"HOME", (root_ / "nobody").string()}}, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// HOME is appended to each server's own entries, after those already there. The function works on
// copies: the last check sees that the input list is unchanged.
TEST(OpenCodeLaunchEnvironmentServersTest, WithUserHomeAddsHomeLast) {
  const std::vector<AcpMcpServerSpec> servers = {OpenCodeServer("a", {{"DRAV_URL", "u"}, {"DRAV_FLOW_AGENT_ID", "g"}}),
                                                 OpenCodeServer("b")};
  const std::vector<AcpMcpServerSpec> copies = OpenCodeLaunchEnvironment::WithUserHome(servers, "/home/me");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].env,
            (std::vector<AcpMcpServerEnvVar>{{"DRAV_URL", "u"}, {"DRAV_FLOW_AGENT_ID", "g"}, {"HOME", "/home/me"}}));
  EXPECT_EQ(copies[1].env, (std::vector<AcpMcpServerEnvVar>{{"HOME", "/home/me"}}));
  EXPECT_EQ(copies[0].name, "a");
  EXPECT_EQ(copies[0].args, servers[0].args);
  EXPECT_EQ(servers[1].env.size(), 0u);
}

}  // namespace
}  // namespace drav
