/*
 * Runs LegacyPromptFiles::Sweep on a scratch root and checks what becomes of its `prompts` entry
 * when that is missing, a directory, a link or a plain file. The sweep must succeed in each case.
 */
#include "daemon/host/legacy_prompt_files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class LegacyPromptFilesTest : public testing_support::ScratchDirTest {};

TEST_F(LegacyPromptFilesTest, WithoutPromptsNothingChanges) {
  // The temporary stream closes at the end of the statement, so the file is written before the
  // sweep runs.
  std::ofstream(root_ / "keep.json") << "{}";
  ASSERT_TRUE(LegacyPromptFiles::Sweep(root_.string()));
  EXPECT_TRUE(fs::exists(root_ / "keep.json"));
  EXPECT_FALSE(fs::exists(root_ / "prompts"));
}

TEST_F(LegacyPromptFilesTest, PromptsDirectoryGoesWithItsFiles) {
  fs::create_directories(root_ / "prompts" / "nested");
  std::ofstream(root_ / "prompts" / "a.txt") << "prompt";
  std::ofstream(root_ / "prompts" / "nested" / "b.txt") << "prompt";
  std::ofstream(root_ / "keep.json") << "{}";
  ASSERT_TRUE(LegacyPromptFiles::Sweep(root_.string()));
  EXPECT_FALSE(fs::exists(root_ / "prompts"));
  EXPECT_TRUE(fs::exists(root_ / "keep.json"));
}

TEST_F(LegacyPromptFilesTest, LinkToADirectoryIsRemovedWithoutTouchingItsTarget) {
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "precious.txt") << "data";
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "prompts");
  ASSERT_TRUE(LegacyPromptFiles::Sweep(root_.string()));
  // symlink_status looks at the link itself. Plain exists would follow it, and a link left
  // dangling would pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "prompts")));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "precious.txt"));
}

// The name alone is not enough for removal: a regular file stays, and the sweep still reports
// success.
TEST_F(LegacyPromptFilesTest, AFileNamedPromptsIsLeftAlone) {
  std::ofstream(root_ / "prompts") << "not a directory";
  ASSERT_TRUE(LegacyPromptFiles::Sweep(root_.string()));
  EXPECT_TRUE(fs::is_regular_file(root_ / "prompts"));
}

}  // namespace
}  // namespace drav
