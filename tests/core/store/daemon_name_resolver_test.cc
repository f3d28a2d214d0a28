/*
 * Checks how a daemon's name is chosen from the command line, the environment, the profile and the
 * machine. Sources are tried in that order and empty ones are passed over, but a --name flag with
 * a bad value is an error and does not fall through to the next source.
 */
#include "core/store/daemon_name_resolver.h"

#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

// The common end of the refusal message; its leading parenthesis closes the "(got " that comes
// before the offending value.
constexpr std::string_view kNameHint = "). Pass a value (e.g. --name laptop) or omit the flag entirely.";

TEST(DaemonNameResolverTest, PicksTheFirstSourceThatGivesAName) {
  struct Case {
    std::vector<std::string> arguments;
    std::string profile_name;
    DaemonNameEnvironment environment;
    std::string expected;
  };
  const DaemonNameEnvironment full{"Env Name", "Ada", "BOX.local"};
  // The rows go down the order: flag, environment, profile, login, host, then "daemon". An empty
  // environment name counts as unset. Login and host names are lower-cased, "Ada" to "ada", while
  // names someone chose keep their case.
  const Case cases[] = {
      {{"--log-file", "x", "--name", "Work Box"}, "profile", full, "Work Box"},
      {{"--name=flag"}, "profile", full, "Env Name"},  // a joined value is not recognised
      {{}, "Profile Name", {"", "Ada", "BOX"}, "Profile Name"},
      {{}, "", {std::nullopt, "Ada", "BOX"}, "ada"},
      {{}, "", {std::nullopt, "", "BOX.Local"}, "box.local"},
      {{}, "", {std::nullopt, std::nullopt, std::nullopt}, "daemon"},
      {{"--name", "first", "--name", "second"}, "", full, "first"},
  };
  for (const Case& c : cases) {
    auto name = DaemonNameResolver::Resolve(c.arguments, c.profile_name, c.environment);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(*name, c.expected);
  }
}

TEST(DaemonNameResolverTest, RefusesANameFlagWithoutAUsableValue) {
  struct Case {
    std::vector<std::string> arguments;
    std::string got;
  };
  // A value that starts with a dash is taken for the next flag, so it is refused and quoted in the
  // message. A missing value has no text to quote and gets a placeholder.
  const Case cases[] = {
      {{"--name"}, "<end of args>"},
      {{"--name", "--log-file", "x"}, "'--log-file'"},
      {{"--name", "-x", "--name", "fine"}, "'-x'"},  // a later --name is not consulted
      {{"--name", ""}, "''"},
  };
  for (const Case& c : cases) {
    // The other sources all hold usable names, so a fallback would show up as success.
    auto name = DaemonNameResolver::Resolve(c.arguments, "profile", {"env", "ada", "box"});
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().code, ErrorReason::kInvalid);
    EXPECT_EQ(name.error().message, "--name requires a value (got " + c.got + std::string(kNameHint));
  }
}

TEST(DaemonNameResolverTest, ProcessEnvironmentKnowsTheLoginAndHostName) {
  DaemonNameEnvironment environment = DaemonNameEnvironment::FromProcess();
  // Only presence is checked, since the values depend on the machine that runs the test.
  EXPECT_TRUE(environment.login_name.has_value());
  EXPECT_TRUE(environment.host_name.has_value());
}

}  // namespace
}  // namespace drav
