#include "core/config/binary_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class BinaryProbeTest : public testing_support::ConfigTestDir {
 protected:
  std::string MakeFile(const std::string& relative, mode_t mode) {
    const std::string path = Write(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(BinaryProbeTest, SplitSearchPathDropsEmptyAndDuplicateEntries) {
  EXPECT_EQ(BinaryProbe::SplitSearchPath("/a::/b:/a"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(BinaryProbe::SplitSearchPath(std::nullopt).empty());
  EXPECT_EQ(BinaryProbe::Searching(":/x:").directories(), (std::vector<std::string>{"/x"}));
}

TEST_F(BinaryProbeTest, OnlyFilesWithAnExecuteBitAreFound) {
  struct Case {
    std::string dir;
    mode_t mode;
    bool directory;
    bool found;
  };
  const Case cases[] = {
      {"m644", 0644, false, false}, {"m700", 0700, false, true}, {"m711", 0711, false, true},
      {"m001", 0601, false, true},  {"adir", 0755, true, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.dir + "/tool";
    if (c.directory) {
      fs::create_directories(path);
    } else {
      MakeFile(c.dir + "/tool", c.mode);
    }
    EXPECT_EQ(BinaryProbe::Searching(dir_ + "/" + c.dir).Resolve("tool").has_value(), c.found) << c.dir;
  }
}

TEST_F(BinaryProbeTest, BlankNamesAndMissingDirectoriesYieldNothing) {
  const BinaryProbe probe({dir_ + "/missing", dir_});
  EXPECT_EQ(probe.Resolve(""), std::nullopt);
  EXPECT_EQ(probe.Resolve("   "), std::nullopt);
  EXPECT_EQ(probe.Resolve("missing"), std::nullopt);
}

TEST_F(BinaryProbeTest, NameWithSlashIsCheckedAsItStands) {
  MakeFile("bin/tool", 0755);
  const std::string cwd = fs::current_path();
  fs::current_path(dir_);
  const BinaryProbe probe({dir_ + "/missing"});
  const auto found = probe.Resolve("./bin/tool");
  const auto relative_entry = BinaryProbe::Searching("bin").Resolve("tool");
  fs::current_path(cwd);
  EXPECT_EQ(found, dir_ + "/bin/tool");
  EXPECT_EQ(relative_entry, dir_ + "/bin/tool");  // relative entries come back absolute
}

TEST_F(BinaryProbeTest, SkipPassesOverAMatch) {
  const std::string first = MakeFile("one/tool", 0755);
  const std::string second = MakeFile("two/tool", 0755);
  const BinaryProbe probe({dir_ + "/one", dir_ + "/two"});
  EXPECT_EQ(probe.Resolve("tool"), first);
  EXPECT_EQ(probe.Resolve("tool", [&](const std::string& p) { return p == first; }), second);
}

TEST_F(BinaryProbeTest, SearchPathValueIsReadAtEveryLookup) {
  const auto path = std::make_shared<SearchPath>(std::nullopt);
  const BinaryProbe probe = SearchPath::Probe(path);
  MakeFile("late/tool", 0755);
  EXPECT_EQ(probe.Resolve("tool"), std::nullopt);
  path->StoreCaptured("relative:" + dir_ + "/late:" + dir_ + "/late:");
  EXPECT_EQ(path->Load(), dir_ + "/late");
  EXPECT_EQ(probe.Resolve("tool"), dir_ + "/late/tool");
}

TEST_F(BinaryProbeTest, DesktopAppProbeLooksInRootOrder) {
  const DesktopAppProbe probe = DesktopAppProbe::FromEnvironment(dir_);
  EXPECT_EQ(probe.roots(), (std::vector<std::string>{"/Applications", dir_ + "/Applications",
                                                      dir_ + "/Library/Application Support"}));
  EXPECT_TRUE(probe.Directories("Example").empty());
  EXPECT_FALSE(probe.Finds({"Example.app"}));

  MakeFile("Applications/Example.app", 0644);  // a plain file counts as found
  EXPECT_TRUE(probe.Finds({"Other.app", "Example.app"}));

  fs::create_directories(dir_ + "/Library/Application Support/Example");
  fs::create_directories(dir_ + "/Applications/Example");
  EXPECT_EQ(probe.Directories("Example"), (std::vector<std::string>{
                                              dir_ + "/Applications/Example",
                                              dir_ + "/Library/Application Support/Example"}));
}

TEST(DetectedAgentTest, HostAppAloneIsNotDetection) {
  EXPECT_FALSE((DetectedAgent{false, false, false, "Cursor"}.Detected()));
  EXPECT_TRUE((DetectedAgent{false, true, false, std::nullopt}.Detected()));
}

}  // namespace
}  // namespace drav
