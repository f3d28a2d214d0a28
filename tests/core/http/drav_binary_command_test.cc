#include "core/http/drav_binary_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

TEST(DravBinaryCommandTest, IsDravRecognisesTheToolsOwnCommand) {
  struct Case {
    std::string command;
    bool is_drav;
  };
  const std::vector<Case> cases = {
      {"drav", true},
      {"/usr/local/bin/drav", true},
      {"/opt/DRAV", true},
      {"\\drav", true},
      {"C:\\Program Files\\Drav\\drav.exe", true},
      {"c:/tools/Drav.EXE", true},
      {"z:\\DRAV", true},
      {"DRAV", false},
      {"drav.exe", false},
      {"bin/drav", false},
      {"./drav", false},
      {"/usr/bin/drav-old", false},
      {"C:\\tools\\dravx.exe", false},
      {"/usr/bin/drav ", false},
      {"/usr/bin/drav --hook", false},
      {"/usr/bin/drav/", false},
      {"1:\\drav", false},
      {"C:drav", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DravBinaryCommand::IsDrav(c.command), c.is_drav) << c.command;
}

class ResolveCliSiblingTest : public testing_support::ScratchDirTest {
 protected:
  std::string Touch(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path.string();
  }
};

TEST_F(ResolveCliSiblingTest, FindsTheToolBesideTheRunningProgram) {
  // The running program is the tool itself, in any case, with or without an
  // extension: its own path.
  for (const char* name : {"drav", "DRAV", "Drav.exe", "drav.bin"}) {
    const std::string self = Touch(root_ / "self" / name);
    EXPECT_EQ(DravBinaryCommand::ResolveCliSibling(self), self) << name;
  }
  // Another program beside a file named "drav": that file.
  const std::string daemon = Touch(root_ / "bin" / "drav-daemon");
  const std::string sibling = Touch(root_ / "bin" / "drav");
  EXPECT_EQ(DravBinaryCommand::ResolveCliSibling(daemon), sibling);
  // Nothing beside it, or a directory of that name: none.
  const std::string lonely = Touch(root_ / "lonely" / "drav-daemon");
  EXPECT_EQ(DravBinaryCommand::ResolveCliSibling(lonely), std::nullopt);
  std::filesystem::create_directories(root_ / "dir" / "drav");
  EXPECT_EQ(DravBinaryCommand::ResolveCliSibling(Touch(root_ / "dir" / "other")), std::nullopt);
  // A bare program name says nothing about where it lies: the working
  // directory's "drav" is not its sibling.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(root_ / "bin");
  const auto bare = DravBinaryCommand::ResolveCliSibling("drav-daemon");
  std::filesystem::current_path(previous);
  EXPECT_EQ(bare, std::nullopt);
  for (std::optional<std::string_view> unknown : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                  std::optional<std::string_view>("  \t")}) {
    EXPECT_EQ(DravBinaryCommand::ResolveCliSibling(unknown), std::nullopt);
  }
}

}  // namespace
}  // namespace drav
