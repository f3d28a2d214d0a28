/*
 * Checks how the choice to keep or remove a provider's API key is made from an environment
 * variable and a profile. The variable's text is first read as a yes or no word; a clear word
 * wins, anything else leaves the choice to the profile, and without a profile the key is removed.
 * The last test goes through the real process environment, so it sets and unsets the variable
 * around its checks.
 */
#include "core/harness/provider_api_key_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config/profile.h"

namespace drav {
namespace {

TEST(ProviderApiKeyPolicyTest, ParsesBooleanWords) {
  struct Case {
    std::optional<std::string> text;
    std::optional<bool> value;
  };
  // Blanks around a word and its letter case are ignored. Unknown text such as 2 gives no value
  // instead of false, which lets the caller fall through to the profile.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},  {"  \t", std::nullopt}, {"2", std::nullopt},
      {"maybe", std::nullopt},      {" YES ", true},     {"1", true},           {"True", true},
      {"on", true},                 {"0", false},        {"FALSE", false},      {"no", false},
      {"\toff\n", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(ProviderApiKeyPolicy::TryParseBool(text), c.value) << c.text.value_or("<absent>");
  }
}

TEST(ProviderApiKeyPolicyTest, VariableThenProfileThenRemove) {
  Profile keeps;
  keeps.use_provider_api_key = true;
  Profile removes;
  struct Case {
    std::optional<std::string> variable;
    const Profile* profile;
    bool keep;
  };
  // The two profiles pull in opposite directions, so a row shows which source decided: off beats
  // keeps and yes beats removes, while perhaps and the empty text leave the profile's answer
  // standing.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, false}, {std::nullopt, &keeps, true}, {std::nullopt, &removes, false},
      {"off", &keeps, false},         {"yes", &removes, true},      {"yes", nullptr, true},
      {"perhaps", &keeps, true},      {"", &removes, false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> variable =
        c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt;
    EXPECT_EQ(ProviderApiKeyPolicy::ShouldKeepProviderKey(variable, c.profile), c.keep)
        << c.variable.value_or("<absent>");
  }
}

TEST(ProviderApiKeyPolicyTest, ReadsTheProcessEnvironment) {
  Profile keeps;
  keeps.use_provider_api_key = true;
  ASSERT_EQ(setenv(ProviderApiKeyPolicy::kEnvironmentVariable, " No ", 1), 0);
  EXPECT_FALSE(ProviderApiKeyPolicy::ShouldKeepProviderKey(&keeps));
  // With the variable gone the same profile flips the answer to keep. This also stops the value
  // from reaching later tests in the process.
  ASSERT_EQ(unsetenv(ProviderApiKeyPolicy::kEnvironmentVariable), 0);
  EXPECT_TRUE(ProviderApiKeyPolicy::ShouldKeepProviderKey(&keeps));
}

}  // namespace
}  // namespace drav
