/*
 * Checks that the home directory and the environment variables together give the expected
 * configuration and data directories, one table row for each mix of overrides.
 */
#include "core/harness/opencode_paths.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment_lookup.h"

namespace drav {
namespace {

TEST(OpenCodePathsTest, OverridesMoveTheirDirectories) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string global_config_dir;
    std::string config_dir;
    std::string data_dir;
  };
  // Each XDG home gets /opencode added to it, while OPENCODE_CONFIG_DIR is used exactly as given
  // and moves ConfigDir alone: with /own and /xc both set, the global directory remains
  // /xc/opencode. Without overrides both configuration directories are the same.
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
    // The environment comes from the row's map, so variables set on the test machine cannot change
    // the outcome.
    const OpenCodePaths paths = OpenCodePaths::FromLookup("/h", testing_support::EnvironmentOf(c.environment));
    EXPECT_EQ(paths.Home(), "/h");
    EXPECT_EQ(paths.GlobalConfigDir(), c.global_config_dir);
    EXPECT_EQ(paths.ConfigDir(), c.config_dir);
    EXPECT_EQ(paths.DataDir(), c.data_dir);
  }
}

}  // namespace
}  // namespace drav
