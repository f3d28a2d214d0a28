#include "core/config/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.h"
#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing_support::ConfigTestDir {
 protected:
  // The one atomic write, with the options a store passes.
  static Result<void> Replace(const std::string& target, std::string_view content,
                              std::optional<mode_t> mode = std::nullopt, bool follow_links = false,
                              bool flush = false) {
    AtomicWriteOptions options;
    options.mode = mode;
    options.follow_links = follow_links;
    options.sync = flush;
    return WriteFileAtomic(target, content, options);
  }
  mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST_F(AtomicFileTest, ModesAreKeptOrSetExactly) {
  const std::string target = Write("a.json", "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(Replace(target, "new"));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0644u);

  const mode_t previous = ::umask(0077);
  const auto replaced = Replace(target, "newer", 0640, false, true);
  ::umask(previous);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(AtomicFile::ExistingMode(target), 0640u);
  EXPECT_EQ(AtomicFile::ExistingMode(dir_ + "/missing"), std::nullopt);
}

TEST_F(AtomicFileTest, FollowLinksKeepsTheLink) {
  const std::string real = Write("real.json", "old");
  const std::string link = dir_ + "/link.json";
  fs::create_symlink(real, link);
  ASSERT_TRUE(Replace(link, "followed", std::nullopt, true));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "followed");
  EXPECT_EQ(AtomicFile::Destination(link), real);

  ASSERT_TRUE(Replace(link, "replaced"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "followed");
}

TEST_F(AtomicFileTest, FailureLeavesNoTemporary) {
  // The rename fails: a non-empty directory stands at the target.
  Write("d/a.json/inside", "x");
  const std::string target = dir_ + "/d/a.json";
  EXPECT_FALSE(Replace(target, "new"));
  const auto [directory, pattern] = AtomicFile::Temporaries(target, false);
  EXPECT_EQ(directory, dir_ + "/d");
  EXPECT_EQ(pattern, "a.json.*.tmp");
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "a.json");
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(ReadFile(target + "/inside"), "x");
}

}  // namespace
}  // namespace drav
