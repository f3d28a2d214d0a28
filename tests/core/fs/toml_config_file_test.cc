#include "core/fs/toml_config_file.h"

#include <gtest/gtest.h>

#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

using testing_support::GitSandbox;

TEST(TomlConfigFileTest, MissingDirectoryOrBrokenFileGiveTheirReasons) {
  GitSandbox dir;
  dir.WriteFile(dir.root() / "broken.toml", "[unterminated\nkey = 1\n");
  auto absent = TomlConfigFile::Read((dir.root() / "absent.toml").string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, ErrorReason::kNotFound);
  auto directory = TomlConfigFile::Read(dir.root().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, ErrorReason::kInvalid);
  auto broken = TomlConfigFile::Read((dir.root() / "broken.toml").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorReason::kInvalid);
  EXPECT_EQ(broken.error().subject, (dir.root() / "broken.toml").string());
}

TEST(TomlConfigFileTest, EditKeepsCommentsAndKeyOrder) {
  GitSandbox dir;
  dir.WriteFile(dir.root() / "config.toml",
                "# user settings\n"
                "zeta = 1\n"
                "alpha = \"two\" # inline note\n"
                "\n"
                "[mcp_servers.zed]\n"
                "command = \"zed\"\n"
                "\n"
                "[mcp_servers.abc]\n"
                "command = \"abc\"\n");
  auto value = TomlConfigFile::Read((dir.root() / "config.toml").string());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(toml::find<std::string>(*value, "alpha"), "two");

  auto& servers = toml::find(*value, "mcp_servers").as_table();
  servers["drav-sessions"] = TomlTable{{"command", TomlValue("drav")}};
  value->as_table()["middle"] = TomlValue(true);
  std::string written = TomlConfigFile::Format(*value);

  EXPECT_NE(written.find("# user settings"), std::string::npos) << written;
  EXPECT_NE(written.find("# inline note"), std::string::npos) << written;
  size_t zeta = written.find("zeta");
  size_t alpha = written.find("alpha");
  size_t middle = written.find("middle");
  size_t zed = written.find("[mcp_servers.zed]");
  size_t abc = written.find("[mcp_servers.abc]");
  size_t ours = written.find("drav-sessions");
  EXPECT_LT(zeta, alpha) << written;
  EXPECT_LT(alpha, middle) << written;
  EXPECT_LT(zed, abc) << written;
  EXPECT_LT(abc, ours) << written;

  auto reread = TomlConfigFile::Parse(written);
  ASSERT_TRUE(reread.has_value()) << written;
  EXPECT_EQ(toml::find<std::string>(*reread, "mcp_servers", "drav-sessions", "command"), "drav");
}

}  // namespace
}  // namespace drav
