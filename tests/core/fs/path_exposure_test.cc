#include "core/fs/path_exposure.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"
#include "tests/support/test_dependencies.h"

namespace drav {
namespace {

using testing_support::MakeDir;
using testing_support::MakeLink;
using testing_support::TempDir;
using testing_support::WriteText;

bool Lists(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

TEST(DirectoryExposureTest, GrantingWriteByModeAndMask) {
  struct Case {
    mode_t mode;
    mode_t mask;
    bool listed;
  };
  const Case cases[] = {
      {01777, kGroupWriteBit | kOtherWriteBit, false},
      {0777, kOtherWriteBit, true},
      {0777, kGroupWriteBit, true},
      {0775, kGroupWriteBit, true},
      {0775, kOtherWriteBit, false},
      {0773, kOtherWriteBit, true},
      {0772, kOtherWriteBit, false},  // write without search
      {0755, kGroupWriteBit | kOtherWriteBit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " mask " << c.mask);
    TempDir dir;
    const std::string shared = dir / "shared";
    MakeDir(shared, c.mode);
    EXPECT_EQ(Lists(DirectoryExposure::GrantingWrite(shared + "/run/private", c.mask), shared), c.listed);
  }
}

TEST(DirectoryExposureTest, LinkDirectoriesAreAncestorsToo) {
  TempDir dir;
  MakeDir(dir / "open", 0777);
  MakeDir(dir / "real", 0700);
  MakeDir(dir / "real/run", 0700);
  MakeLink(dir / "real/run", dir / "open/link");

  const std::string path = dir / "open/link/socket";
  EXPECT_EQ(DirectoryExposure::Links(path), std::vector<std::string>{dir / "open/link"});
  std::vector<std::string> ancestors = DirectoryExposure::Ancestors(path);
  EXPECT_EQ(ancestors.front(), dir / "real/run/socket");
  EXPECT_TRUE(Lists(ancestors, dir / "real"));
  EXPECT_TRUE(Lists(ancestors, dir / "open"));
  EXPECT_EQ(std::count(ancestors.begin(), ancestors.end(), std::string("/")), 1);
  // The resolved directories are private; the one holding the link is not.
  EXPECT_EQ(DirectoryExposure::GrantingWrite(path, kOtherWriteBit), std::vector<std::string>{dir / "open"});
}

TEST(DirectoryExposureTest, LinkOutsideStickyDirectory) {
  TempDir dir;
  MakeDir(dir / "sticky", 01777);
  MakeDir(dir / "plain", 0755);
  WriteText(dir / "plain/file", "x");
  MakeLink(dir / "plain/file", dir / "plain/link");
  MakeLink(dir / "plain/file", dir / "sticky/link");
  EXPECT_TRUE(DirectoryExposure::IsLinkOutsideStickyDirectory(dir / "plain/link"));
  EXPECT_FALSE(DirectoryExposure::IsLinkOutsideStickyDirectory(dir / "sticky/link"));
  EXPECT_FALSE(DirectoryExposure::IsLinkOutsideStickyDirectory(dir / "plain/file"));
}

TEST(DirectoryExposureTest, LinkLoopEndsAtTheDepthLimit) {
  TempDir dir;
  MakeLink(dir / "b", dir / "a");
  MakeLink(dir / "a", dir / "b");
  EXPECT_EQ(DirectoryExposure::Links(dir / "a/x").size(), static_cast<size_t>(DirectoryExposure::kMaxDepth + 1));
  EXPECT_TRUE(Lists(DirectoryExposure::Ancestors(dir / "a/x"), dir.path()));
}

TEST(FileOwnerTest, ReadsOwnerAndGroupOfTheEntryItself) {
  TempDir dir;
  WriteText(dir / "file", "x");
  ASSERT_TRUE(FileOwner::Available());
  EXPECT_EQ(FileOwner::Of(dir / "file"), FileOwner::EffectiveUserId());
  EXPECT_EQ(FileOwner::GroupOf(dir / "file"), ::getegid());
  EXPECT_EQ(FileOwner::Of(dir / "absent"), std::nullopt);
  EXPECT_EQ(FileOwner::Of("/"), 0u);
}

TEST(FileOwnerTest, ReadsTheOwnerOfALinkNotOfItsTargetAsRoot) {
  DRAV_NEEDS_ROOT("it gives a link to another user");
  TempDir dir;
  WriteText(dir / "file", "x");
  MakeLink(dir / "file", dir / "link");
  ASSERT_EQ(::lchown((dir / "link").c_str(), 4321, 8765), 0);
  EXPECT_EQ(FileOwner::Of(dir / "link"), 4321u);
  EXPECT_EQ(FileOwner::GroupOf(dir / "link"), 8765u);
  EXPECT_EQ(FileOwner::Of(dir / "file"), FileOwner::EffectiveUserId());
}

}  // namespace
}  // namespace drav
