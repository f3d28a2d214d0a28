#include "daemon/runtimes/reviewer_scratch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class ReviewerScratchTest : public testing_support::ScratchDirTest {
 protected:
  std::vector<std::string> Swept(const fs::path& root) {
    std::vector<std::string> names;
    ReviewerScratch::SweepStale(root.string(), "pi-e", "pi-e7-", "Pi reviewer", Logger("drav.Test.ReviewerScratch"),
                                [&](const std::string& path) { names.push_back(fs::path(path).filename().string()); });
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Directories with the prefix go, the running review's and other names stay;
// files and links to directories are no scratch directories.
TEST_F(ReviewerScratchTest, OnlyOtherReviewsDirectoriesWithThePrefixAreSwept) {
  const fs::path root = root_ / "pi-reviewers";
  for (const char* name : {"pi-e1-a", "pi-e2-b", "pi-e7-", "pi-e7-now", "other", "pi"}) fs::create_directories(root / name);
  std::ofstream(root / "pi-e3-file") << "x";
  fs::create_directory_symlink(root / "other", root / "pi-e4-link");
  testing_support::CapturedLog log;
  EXPECT_EQ(Swept(root), (std::vector<std::string>{"pi-e1-a", "pi-e2-b"}));
  EXPECT_EQ(Swept(root_ / "missing"), std::vector<std::string>{});
  EXPECT_TRUE(log.Texts().empty());
}

TEST_F(ReviewerScratchTest, ARootThatCannotBeListedIsLoggedAndLeft) {
  // A file where the root should be: it exists, and cannot be listed.
  const fs::path root = root_ / "pi-reviewers";
  std::ofstream(root) << "not a directory";
  testing_support::CapturedLog log;
  EXPECT_EQ(Swept(root), std::vector<std::string>{});
  EXPECT_TRUE(log.Contains("Could not enumerate the Pi reviewer root " + root.string() + "; skipping the sweep"))
      << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(fs::is_regular_file(root));
}

}  // namespace
}  // namespace drav
