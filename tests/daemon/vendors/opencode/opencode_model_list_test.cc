/*
 * Checks how OpenCodeModelList prepares a run of the "opencode models" command and reads what it
 * prints. The version reader picks the arguments, PrepareEnvironment edits the child's variables
 * in place, and Parse turns the printed lines into options. The fingerprint and config directory
 * tests cover which user files the list depends on as environment variables move them. The
 * environment is passed in as a map, so the results do not hang on the variables of the machine
 * running the tests; only relative paths depend on its working directory.
 */
#include "daemon/vendors/opencode/opencode_model_list.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/path_text.h"
#include "core/harness/opencode/opencode_headless_config.h"
#include "tests/support/build_paths.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using Models = std::vector<VendorModelOption>;
using Strings = std::vector<std::string>;

// Answers one version text and keeps the program it was asked about.
class OpenCodeVersionAnswer final : public ICliVersionReader {
 public:
  explicit OpenCodeVersionAnswer(std::optional<std::string> version) : version_(std::move(version)) {}
  std::optional<std::string> VersionOf(const std::string& program) const override {
    asked = program;
    return version_;
  }
  // Mutable because VersionOf is const, yet the test must later see which program was asked about.
  mutable std::string asked;

 private:
  std::optional<std::string> version_;
};

// A list whose paths and reader share `environment`, as the daemon builds it.
OpenCodeModelList ListWith(std::map<std::string, std::string> environment,
                           Shared<const ICliVersionReader> version = MakeShared<OpenCodeVersionAnswer>(std::nullopt)) {
  // One lookup object serves both the paths and the list, so the two cannot disagree about a
  // variable.
  Shared<const IEnvironmentLookup> lookup = MakeShared<EnvironmentTable>(std::move(environment));
  return OpenCodeModelList(OpenCodePaths::FromLookup("/home/ada", *lookup), lookup, std::move(version));
}

std::string Cwd() { return CurrentDirectory().value(); }

TEST(OpenCodeModelListTest, ParseKeepsDistinctModelIdLines) {
  // A line is trimmed at both ends, then needs text on each side of its first slash and no spaces
  // inside. Further slashes belong to the model, as in openrouter/meta-llama/llama-3.3-70b. A
  // repeated id is kept once, at its first place, but case matters, so Anthropic/ and anthropic/
  // are two entries. The last line counts without a newline.
  const std::string text =
      "anthropic/claude-sonnet-4\n"
      "  openai/gpt-5  \r\n"
      "anthropic/claude-sonnet-4\n"
      "anthropic / claude-opus-4\n"
      "anthropic/ claude-opus-4\n"
      "no-slash-here\n"
      "/no-provider\n"
      "no-model/\n"
      "openrouter/meta-llama/llama-3.3-70b\n"
      "\n"
      "Anthropic/claude-sonnet-4";
  EXPECT_EQ(ListWith({}).Parse(text),
            (Models{{"anthropic/claude-sonnet-4", "anthropic/claude-sonnet-4"},
                    {"openai/gpt-5", "openai/gpt-5"},
                    {"openrouter/meta-llama/llama-3.3-70b", "openrouter/meta-llama/llama-3.3-70b"},
                    {"Anthropic/claude-sonnet-4", "Anthropic/claude-sonnet-4"}}));
}

// What the pinned OpenCode printed for "opencode models" offline, with the
// model stand-in configured as a provider (the OpenCode job keeps it
// current): every line is a model, in the program's order, its own label.
TEST(OpenCodeModelListTest, ParseReadsTheListingTheRealProgramPrinted) {
  const std::string text =
      testing_support::ReadText(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/opencode/recorded/models.txt");
  // The expectation is built from the recording itself, line by line, so a dropped, merged or
  // reordered line fails. A blank or repeated line in the recording would fail too, since Parse
  // leaves those out.
  Models expected;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) expected.push_back({line, line});
  // Guards the comparison below against a recording that is empty or holds a single line.
  ASSERT_GT(expected.size(), 1u) << text;
  EXPECT_EQ(ListWith({}).Parse(text), expected);
  EXPECT_NE(std::find(expected.begin(), expected.end(),
                      VendorModelOption{"drav-stand-in/stand-in-model", "drav-stand-in/stand-in-model"}),
            expected.end())
      << text;
}

TEST(OpenCodeModelListTest, ParseGivesNoneWithoutModelLines) {
  // Text without one usable line gives nullopt and not an empty list. None of these samples
  // contains a slash, so error text is not taken for a model.
  for (const std::string text : {"", "\n\n", "Error: not logged in", "models:\n  none"}) {
    EXPECT_EQ(ListWith({}).Parse(text), std::nullopt) << text;
  }
}

TEST(OpenCodeModelListTest, ArgumentsFollowTheMajorVersion) {
  struct Case {
    std::optional<std::string> version;
    Strings arguments;
  };
  const Strings standalone{"models", "--standalone"};
  // Only a dotted, purely numeric version with a major below 2 drops --standalone. The major is
  // compared as a whole number: 12.1 starts with the digit 1 but counts as twelve. A missing
  // version, a lone "1" and the suffixed 1.2.3-beta are not accepted as versions, so they get the
  // same arguments as 2.0.0.
  const Case cases[] = {
      {"1.14.2", {"models"}},
      {"0.9", {"models"}},
      {"1.0.0.7", {"models"}},
      {"2.0.0", standalone},
      {"12.1", standalone},
      {std::nullopt, standalone},
      {"dev", standalone},
      {"1", standalone},
      {"1.2.3-beta", standalone},
  };
  for (const Case& c : cases) {
    const Shared<OpenCodeVersionAnswer> version = MakeShared<OpenCodeVersionAnswer>(c.version);
    const OpenCodeModelList list = ListWith({}, version);
    EXPECT_EQ(list.ArgumentsFor("/opt/bin/opencode"), c.arguments) << c.version.value_or("(none)");
    // The version must come from the same program that will be run, not from another install.
    EXPECT_EQ(version->asked, "/opt/bin/opencode");
  }
}

TEST(OpenCodeModelListTest, PrepareEnvironmentSwitchesProjectConfigOffAndMakesPathsAbsolute) {
  // Each entry covers one rule: a relative config path becomes absolute and loses its "..", a
  // blank one stays as it is, an existing OPENCODE_PURE is overwritten, and PATH keeps its
  // relative entry.
  std::map<std::string, std::string> environment{{"OPENCODE_CONFIG", "conf/../conf/opencode.json"},
                                                 {"OPENCODE_CONFIG_DIR", "  "},
                                                 {"OPENCODE_PURE", "0"},
                                                 {"PATH", "relative/bin"}};
  EXPECT_TRUE(ListWith({}).PrepareEnvironment(environment, "/state/model-probe/opencode"));
  // Comparing the whole map also proves that no other variable is added.
  const std::map<std::string, std::string> expected{{"OPENCODE_CONFIG", Cwd() + "/conf/opencode.json"},
                                                    {"OPENCODE_CONFIG_DIR", "  "},
                                                    {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
                                                    {"OPENCODE_PURE", "1"},
                                                    {"PATH", "relative/bin"}};
  EXPECT_EQ(environment, expected);

  // An unset OPENCODE_CONFIG is not created, and a path that is already absolute is left alone.
  std::map<std::string, std::string> bare{{"OPENCODE_CONFIG_DIR", "/etc/opencode"}};
  EXPECT_TRUE(ListWith({}).PrepareEnvironment(bare, "/state/model-probe/opencode"));
  EXPECT_EQ(bare, (std::map<std::string, std::string>{{"OPENCODE_CONFIG_DIR", "/etc/opencode"},
                                                      {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
                                                      {"OPENCODE_PURE", "1"}}));
}

TEST(OpenCodeModelListTest, AbsoluteResolvesAgainstTheWorkingDirectory) {
  EXPECT_EQ(OpenCodeModelList::Absolute("opencode.json"), Cwd() + "/opencode.json");
  EXPECT_EQ(OpenCodeModelList::Absolute("./a/../b/"), Cwd() + "/b");
  EXPECT_EQ(OpenCodeModelList::Absolute("/etc/./opencode"), "/etc/opencode");
  // An empty path stays empty; resolving it would turn "not set" into the working directory.
  EXPECT_EQ(OpenCodeModelList::Absolute(""), "");
  // The length of 8 counts the embedded NUL (3 + 1 + 4); without it the string would end at "bad".
  // Such a path comes back unchanged.
  EXPECT_EQ(OpenCodeModelList::Absolute(std::string("bad\0name", 8)), std::string("bad\0name", 8));
}

TEST(OpenCodeModelListTest, FingerprintPathsAreTheUserConfigFilesThenAuth) {
  EXPECT_EQ(ListWith({}).FingerprintPaths(),
            (Strings{"/home/ada/.config/opencode/config.json", "/home/ada/.config/opencode/opencode.json",
                     "/home/ada/.config/opencode/opencode.jsonc", "/home/ada/.opencode/opencode.json",
                     "/home/ada/.opencode/opencode.jsonc", "/home/ada/.local/share/opencode/auth.json"}));

  // Each variable affects its own part of the list. The XDG variables and OPENCODE_TEST_HOME
  // replace a base directory, while OPENCODE_CONFIG and OPENCODE_CONFIG_DIR insert extra files at
  // fixed places. Order is compared as well, with auth.json last.
  const std::map<std::string, std::string> moved{{"OPENCODE_CONFIG", "custom.json"},
                                                 {"OPENCODE_TEST_HOME", "/test-home"},
                                                 {"OPENCODE_CONFIG_DIR", "dir"},
                                                 {"XDG_CONFIG_HOME", "/xdg-config"},
                                                 {"XDG_DATA_HOME", "/xdg-data"}};
  EXPECT_EQ(ListWith(moved).FingerprintPaths(),
            (Strings{"/xdg-config/opencode/config.json", "/xdg-config/opencode/opencode.json",
                     "/xdg-config/opencode/opencode.jsonc", Cwd() + "/custom.json",
                     "/test-home/.opencode/opencode.json", "/test-home/.opencode/opencode.jsonc",
                     Cwd() + "/dir/opencode.json", Cwd() + "/dir/opencode.jsonc", "/xdg-data/opencode/auth.json"}));
}

TEST(OpenCodeModelListTest, ConfigDirIsThePathsConfigDir) {
  EXPECT_EQ(ListWith({}).ConfigDir(), "/home/ada/.config/opencode");
  // Here OPENCODE_CONFIG_DIR replaces the XDG directory, whereas in FingerprintPaths it adds files
  // beside the XDG ones.
  EXPECT_EQ(ListWith({{"OPENCODE_CONFIG_DIR", "/own"}, {"XDG_CONFIG_HOME", "/xdg"}}).ConfigDir(), "/own");
}

TEST(OpenCodeHeadlessConfigTest, BlankVariablesAddNoFiles) {
  // A space, a tab and an empty value all count as unset. The defaults under the home directory
  // therefore return, and no path is formed from blank text.
  const EnvironmentTable environment(
      {{"OPENCODE_CONFIG", " "}, {"OPENCODE_TEST_HOME", "\t"}, {"OPENCODE_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", ""}});
  const OpenCodePaths paths = OpenCodePaths::FromLookup("/home/ada", environment);
  EXPECT_EQ(OpenCodeHeadlessConfig::UserConfigFiles(paths, environment),
            (Strings{"/home/ada/.config/opencode/config.json", "/home/ada/.config/opencode/opencode.json",
                     "/home/ada/.config/opencode/opencode.jsonc", "/home/ada/.opencode/opencode.json",
                     "/home/ada/.opencode/opencode.jsonc"}));
}

}  // namespace
}  // namespace drav
