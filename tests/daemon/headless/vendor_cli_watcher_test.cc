#include "daemon/headless/vendor_cli_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class StatCliBinaryTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::create_directories(root_ / "versions");
  }

  // A fake program at `relative` below the scratch root, last written at
  // `seconds` after the Unix epoch.
  fs::path Program(const std::string& relative, const std::string& script, time_t seconds) {
    const fs::path path = root_ / relative;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  BinaryProbe Probe() const { return BinaryProbe::Searching(bin_.string()); }

  fs::path bin_;
};

TEST_F(StatCliBinaryTest, FollowsLinksToTheInstalledProgram) {
  const std::string script = "#!/bin/sh\necho 1.0\n";
  const fs::path v1 = Program("versions/codex-1.0", script, 1'700'000'000);
  // A relative link to a relative link, as package managers lay them out.
  fs::create_symlink("../versions/codex-1.0", bin_ / "codex-current");
  fs::create_symlink("codex-current", bin_ / "codex");

  const std::optional<CliBinaryStat> stat = VendorCliWatcher::StatCliBinary(Probe(), "codex");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(*stat, (CliBinaryStat{v1.string(), static_cast<int64_t>(script.size()),
                                  621'355'968'000'000'000 + 17'000'000'000'000'000}));

  // Re-pointing the link at another version is seen in the resolved path
  // even when size and time agree.
  const fs::path v2 = Program("versions/codex-2.0", script, 1'700'000'000);
  fs::remove(bin_ / "codex-current");
  fs::create_symlink(v2, bin_ / "codex-current");
  const std::optional<CliBinaryStat> relinked = VendorCliWatcher::StatCliBinary(Probe(), "codex");
  ASSERT_TRUE(relinked.has_value());
  EXPECT_EQ(relinked->resolved_path, v2.string());
  EXPECT_NE(*relinked, *stat);
}

TEST_F(StatCliBinaryTest, ProgramWithoutLinkIsItsOwnPath) {
  const fs::path path = Program("bin/pi", "#!/bin/sh\n", 1'600'000'000);
  const std::optional<CliBinaryStat> stat = VendorCliWatcher::StatCliBinary(Probe(), "pi");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->resolved_path, path.string());
  EXPECT_EQ(stat->size, 10);
}

TEST_F(StatCliBinaryTest, MissingOrUnusableProgramHasNoStat) {
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), "claude"), std::nullopt);
  // Not executable: the search passes it over.
  std::ofstream(bin_ / "kiro-cli") << "#!/bin/sh\n";
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), "kiro-cli"), std::nullopt);
  // A link that leads nowhere.
  fs::create_symlink(root_ / "versions/gone", bin_ / "gemini");
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), "gemini"), std::nullopt);
  EXPECT_EQ(VendorCliWatcher::StatCliBinary(Probe(), ""), std::nullopt);
}

}  // namespace
}  // namespace drav
