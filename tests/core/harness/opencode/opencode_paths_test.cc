/*
 * Checks where the configuration, data, cache and plugin files live for a given home and
 * environment, and then that the harness's two signals follow what is on disk at those places.
 */
#include "core/harness/opencode/opencode_paths.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/harness/opencode/opencode_harness.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

TEST(OpenCodePathsTest, OverridesMoveTheirDirectories) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string global_config_dir;
    std::string config_dir;
    std::string data_dir;
  };
  // OPENCODE_CONFIG_DIR moves only ConfigDir. With it set to /own and XDG_CONFIG_HOME to /xc, the
  // global directory is still /xc/opencode.
  const Case cases[] = {
      {{}, "/h/.config/opencode", "/h/.config/opencode", "/h/.local/share/opencode"},
      {{{"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}}, "/xc/opencode", "/xc/opencode", "/xd/opencode"},
      {{{"OPENCODE_CONFIG_DIR", "/own"}, {"XDG_CONFIG_HOME", "/xc"}}, "/xc/opencode", "/own",
       "/h/.local/share/opencode"},
      // The configuration directory must not be blank; the XDG homes only
      // must not be empty, so white space is taken as a directory name.
      {{{"OPENCODE_CONFIG_DIR", " "}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}}, "/h/.config/opencode",
       "/h/.config/opencode", "/h/.local/share/opencode"},
      {{{"XDG_CONFIG_HOME", " "}, {"XDG_DATA_HOME", " "}}, " /opencode", " /opencode", " /opencode"},
  };
  for (const Case& c : cases) {
    const OpenCodePaths paths = OpenCodePaths::FromLookup("/h", EnvironmentTable(c.environment));
    EXPECT_EQ(paths.Home(), "/h");
    EXPECT_EQ(paths.GlobalConfigDir(), c.global_config_dir);
    EXPECT_EQ(paths.ConfigDir(), c.config_dir);
    EXPECT_EQ(paths.DataDir(), c.data_dir);
  }
}

TEST(OpenCodePathsTest, PluginFilesAndTheSignalsTheyGive) {
  testing_support::TempDir home;
  // The second argument is the configuration override, so plugins go below "own" while the
  // imported cache stays below the home.
  const OpenCodeHarness harness(OpenCodePaths(home.path(), home / "own", std::nullopt, std::nullopt));
  const OpenCodePaths& paths = harness.Paths();
  EXPECT_EQ(paths.ImportedCache(), home / ".cache/drav/opencode-imported.json");
  EXPECT_EQ(paths.PluginsDir(), home / "own/plugins");
  EXPECT_EQ(paths.DravPlugin(), home / "own/plugins/drav.ts");
  // Both signals start false and change on the same object as files appear, so neither answer may
  // be remembered from an earlier call.
  EXPECT_FALSE(harness.InstallSignal());
  EXPECT_FALSE(harness.Wired());
  std::filesystem::create_directories(home / ".local/share/opencode");
  EXPECT_TRUE(harness.InstallSignal());
  std::filesystem::create_directories(paths.PluginsDir());
  // The version marker alone makes the harness wired here; drav.ts itself is not written. Its
  // directory must exist first, as the stream would not create it.
  std::ofstream(paths.PluginsDir() + "/.drav-extension-version") << "1";
  EXPECT_TRUE(harness.Wired());
}

}  // namespace
}  // namespace drav
