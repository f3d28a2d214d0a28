#include "core/config/experimental_settings.h"

#include <gtest/gtest.h>

#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

class ExperimentalSettingsTest : public testing_support::ConfigTestDir {};

TEST_F(ExperimentalSettingsTest, MissingFileIsReadableWithoutSwitches) {
  const ExperimentalSettingsRead read = ExperimentalSettingsStore(ConfigRoot(dir_)).Load("default");
  EXPECT_EQ(read, ExperimentalSettingsRead::Empty());
  EXPECT_FALSE(read.IsEnabled(ExperimentalFeatures::kAppServerTransport));
  EXPECT_TRUE(ExperimentalFeatures::All().front().on_by_default);
  EXPECT_EQ(ExperimentalFeatures::All().size(), 5u);
}

TEST_F(ExperimentalSettingsTest, ProfileSwitches) {
  struct Case {
    std::string text;
    std::map<std::string, bool> features;
  };
  const Case cases[] = {
      {R"({"default": {"codex-app-server": true, "chat-marks": false, "made-up": true}})",
       {{"codex-app-server", true}, {"chat-marks", false}, {"made-up", true}}},
      {R"({"default": {"codex-app-server": "true"}})", {}},
      {R"({"default": ["codex-app-server"]})", {}},
      {R"({"Default": {"codex-app-server": true}})", {}},
      {R"({"other": {"codex-app-server": true}})", {}},
      {R"({"default": {"chat-marks": true, "chat-marks": false}})", {{"chat-marks", false}}},
  };
  for (const Case& c : cases) {
    Write("experimental.json", c.text);
    const ExperimentalSettingsRead read = ExperimentalSettingsStore(ConfigRoot(dir_)).Load("default");
    EXPECT_TRUE(read.readable) << c.text;
    EXPECT_EQ(read.features, c.features) << c.text;
  }
  EXPECT_TRUE(ExperimentalSettingsStore(ConfigRoot(dir_)).Load("default").IsEnabled("made-up") == false);
}

TEST_F(ExperimentalSettingsTest, Problems) {
  struct Case {
    std::string text;
    std::string problem_prefix;
  };
  const Case cases[] = {
      {"  \n", "experimental.json is empty"},
      {"[]", "experimental.json is not a JSON object"},
      {"null", "experimental.json is not a JSON object"},
      {"{\"a\": {},}", "experimental.json is not valid JSON: "},
      {"{/* c */}", "experimental.json is not valid JSON: "},
  };
  for (const Case& c : cases) {
    Write("experimental.json", c.text);
    const ExperimentalSettingsRead read = ExperimentalSettingsStore(ConfigRoot(dir_)).Load("default");
    EXPECT_FALSE(read.readable) << c.text;
    EXPECT_TRUE(read.features.empty());
    ASSERT_TRUE(read.problem.has_value());
    EXPECT_EQ(read.problem->rfind(c.problem_prefix, 0), 0u) << *read.problem;
  }
  std::filesystem::remove(dir_ + "/experimental.json");
  std::filesystem::create_directory(dir_ + "/experimental.json");
  const ExperimentalSettingsRead read = ExperimentalSettingsStore(ConfigRoot(dir_)).Load("default");
  EXPECT_FALSE(read.readable);
  EXPECT_EQ(read.problem->rfind("experimental.json could not be read: ", 0), 0u);
}

}  // namespace
}  // namespace drav
