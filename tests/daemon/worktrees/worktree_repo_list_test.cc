/*
 * Opens repository lists over a real state directory and checks what they write, what they read
 * back and how they treat a file they cannot use. Within a test round the lists share that
 * directory, so a second Make() sees what an earlier list left on disk. Unusable files stay in the
 * same directory under another name, where the tests find them by prefix and compare their
 * content.
 */
#include "daemon/worktrees/worktree_repo_list.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "tests/support/captured_log.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class WorktreeRepoListTest : public ::testing::Test {
 protected:
  WorktreeRepoList Make() { return WorktreeRepoList(dir_ / "state", SystemClock(), Logger("test")); }
  std::string File() const { return dir_ / "state/worktree-repos.json"; }
  // Returns contents rather than names, so a caller need not know what follows the prefix. The
  // state directory must exist, since directory_iterator throws on a missing path.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir_ / "state")) {
      if (!entry.path().filename().string().starts_with("worktree-repos.json.corrupt-")) continue;
      std::ostringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      contents.push_back(text.str());
    }
    return contents;
  }

  TempDir dir_;
};

TEST_F(WorktreeRepoListTest, RecordsEachRepositoryOnceAndReadsThemBack) {
  WorktreeRepoList list = Make();
  EXPECT_TRUE(list.Repos().empty());
  ASSERT_TRUE(list.Add("/work/b"));
  ASSERT_TRUE(list.Add("/work/a"));
  ASSERT_TRUE(list.Add("/work/b"));
  // A new list has to read the file, so this checks the disk and not memory. The result is sorted
  // although /work/b was added first.
  EXPECT_EQ(Make().Repos(), (std::vector<std::string>{"/work/a", "/work/b"}));
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Every damaged shape, down to each prefix of a good file, is set aside with
// one warning; the list starts empty and the next record writes a fresh file.
TEST_F(WorktreeRepoListTest, ADamagedFileIsSetAsideWithOneWarning) {
  const std::string good = R"({"repos":["/work/a"]})";
  std::vector<std::string> damaged = {R"({"repos":"/work/a"})", R"({"repos":[1]})", "[]", "{}", "null"};
  // Length 0 gives an empty file, and the loop stops one character short of the full text, which
  // is valid.
  for (size_t length = 0; length < good.size(); ++length) damaged.push_back(good.substr(0, length));
  for (const std::string& text : damaged) {
    // Copies set aside in an earlier round would otherwise show up in SetAside(), which is
    // compared with a single entry.
    fs::remove_all(dir_ / "state");
    fs::create_directories(dir_ / "state");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the list is made.
    std::ofstream(File()) << text;
    testing_support::CapturedLog log;
    WorktreeRepoList list = Make();
    EXPECT_TRUE(list.Repos().empty()) << text;
    EXPECT_EQ(SetAside(), std::vector<std::string>{text});
    size_t warnings = 0;
    for (const auto& entry : log.Entries()) warnings += entry.level == LogLevel::kWarning;
    EXPECT_EQ(warnings, 1u) << text;
    EXPECT_TRUE(log.Contains("was set aside as")) << text;
    ASSERT_TRUE(list.Add("/work/b")) << text;
    EXPECT_EQ(Make().Repos(), std::vector<std::string>{"/work/b"}) << text;
  }
}

// A directory where the file should be is moved aside like a damaged file,
// and recording goes on.
TEST_F(WorktreeRepoListTest, ADirectoryInPlaceOfTheFileIsSetAside) {
  fs::create_directories(File());
  testing_support::CapturedLog log;
  WorktreeRepoList list = Make();
  EXPECT_TRUE(list.Repos().empty());
  EXPECT_TRUE(log.Contains("was set aside as"));
  ASSERT_TRUE(list.Add("/work/a"));
  EXPECT_EQ(Make().Repos(), std::vector<std::string>{"/work/a"});
}

}  // namespace
}  // namespace drav
