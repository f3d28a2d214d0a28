#include "core/config/profile_config.h"
#include "tests/support/build_paths.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace drav {
namespace {

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/core/config/testdata/" + name);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(ProfileConfigTest, FreshDocumentIsWrittenAsTheGoldenFile) {
  const std::string written = WriteProfileConfig(ProfileConfig::Fresh());
  EXPECT_EQ(written, Golden("fresh_config.json"));
  auto read = ReadProfileConfig(written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, ProfileConfig::Fresh());
}

TEST(ProfileConfigTest, DefaultsAndComputedMembers) {
  auto empty = ReadProfileConfig(R"({"profiles": {"p": {}}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->profiles.Find("p"), Profile());

  struct Case {
    std::string active;
    std::string name;
  };
  for (const Case& c : {Case{"", "default"}, Case{"   ", "default"}, Case{" work", " work"}, Case{"Work", "Work"}}) {
    ProfileConfig config;
    config.active_profile = c.active;
    EXPECT_EQ(config.ActiveName(), c.name);
  }
  ProfileConfig config;
  config.active_profile = "Work";
  config.profiles.Set("work", Profile());
  EXPECT_EQ(config.Active(), std::nullopt);
}

TEST(ProfileConfigTest, StrictReading) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"version": "3"})", false},
      {R"({"version": null})", false},
      {R"({"version": 2})", true},
      {R"({"version": 3.5})", false},
      {R"({"version": 4294967296})", false},
      {R"({"version": 3, "telemetry": {"a": [1, 2]}})", true},
      {R"({"version": 3 // note
      })", false},
      {R"({"version": 3, /* x */ "active_profile": "a"})", false},
      {R"({"version": 3,})", false},
      {R"({"profiles": {"p": {"use_provider_api_key": null}}})", false},
      {R"({"profiles": {"p": {"update_check": null}}})", false},
      {R"({"profiles": {"p": {"update_check": "false"}}})", false},
      {R"({"profiles": {"p": {"disable_memory_index": null}}})", true},
      {R"({"cwd_remap": [{}]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadProfileConfig(c.text).has_value(), c.ok) << c.text;
}

TEST(ProfileConfigTest, RoundTripKeepsNullsAndDropsUnknownMembers) {
  auto read = ReadProfileConfig(
      R"({"version": 3, "extra": 1, "profiles": {"p": {"daemon": {"max_agents": null}, "auth_provider": {"provider": "gh"}}},)"
      R"( "cwd_remap": [{}]})");
  ASSERT_TRUE(read) << read.error().message;
  const Profile& profile = *read->profiles.Find("p");
  EXPECT_EQ(profile.auth_provider, (AuthProviderStamp{"gh", std::nullopt}));
  EXPECT_EQ(read->cwd_remap, (std::vector<CwdRemap>{{"", ""}}));
  const std::string written = WriteProfileConfig(*read);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("max_agents"), std::string::npos);
  EXPECT_NE(written.find("\"auto_resume\": null"), std::string::npos);

  read->profiles.Find("p")->daemon->max_agents = 0;
  EXPECT_NE(WriteProfileConfig(*read).find("\"max_agents\": 0"), std::string::npos);
}

TEST(ProfileConfigTest, LegacyDocument) {
  auto empty = ReadLegacyV1Config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LegacyV1Config());
  auto read = ReadLegacyV1Config(R"({"server_url": "https://s", "daemon": {"name": "n", "max_agents": 4}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->server_url, "https://s");
  EXPECT_EQ(read->daemon, (DaemonSettings{"n", 4, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(ReadLegacyV1Config(R"({"update_check": null})"));
  EXPECT_FALSE(ReadLegacyV1Config(R"({"update_check": "false"})"));
}

TEST(HostsSettingsTest, NamedAndBased) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> based;
  };
  const Case cases[] = {
      {"  https://npm.example.com/path//  ", "https://npm.example.com/path/"},
      {"http://npm.example.com", "http://npm.example.com/"},
      {"ftp://npm.example.com/", std::nullopt},
      {"https://npm.example.com/?q=1", std::nullopt},
      {"https://npm.example.com/#f", std::nullopt},
      {"npm.example.com", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostsSettings::Based(c.text), c.based) << c.text.value_or("(none)");
    HostsSettings hosts;
    hosts.npm_registry = c.text;
    EXPECT_EQ(HostsSettings::EffectiveNpmRegistry(hosts), c.based.value_or(std::string(HostsSettings::kPublicNpmRegistry)));
  }
  EXPECT_EQ(HostsSettings::EffectiveNpmRegistry(std::nullopt), HostsSettings::kPublicNpmRegistry);
}

}  // namespace
}  // namespace drav
