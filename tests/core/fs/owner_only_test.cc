#include "core/fs/owner_only.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::MakeDir;
using testing_support::MakeLink;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::ScopedUmask;
using testing_support::TempDir;
using testing_support::WriteText;

TEST(OwnerOnlyDirectoryTest, EnsureRepairsModeAndCreatesParents) {
  TempDir dir;
  MakeDir(dir / "existing", 0755);
  ASSERT_TRUE(OwnerOnlyDirectory::Ensure(dir / "existing"));
  EXPECT_EQ(ModeBits(dir / "existing"), 0700u);

  ASSERT_TRUE(OwnerOnlyDirectory::Ensure(dir / "existing/new/deeper"));
  EXPECT_EQ(ModeBits(dir / "existing/new"), 0700u);
  EXPECT_EQ(ModeBits(dir / "existing/new/deeper"), 0700u);
  EXPECT_EQ(ModeBits(dir.path()), 0700u);  // mkdtemp's mode, untouched
}

// A shared or foreign directory named as the daemons directory was once made
// 0700 (a 1777 directory lost its sticky bit): it is refused and left alone.
TEST(OwnerOnlyDirectoryTest, EnsureRefusesSharedAndForeignDirectories) {
  TempDir dir;
  MakeDir(dir / "sticky", 0777);
  ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
  MakeDir(dir / "open", 0777);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  MakeDir(dir / "foreign", 0755);
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  // Unprivileged, a directory of root stands in for another user's.
  const std::string foreign = ::geteuid() == 0 ? dir / "foreign" : std::string("/");
  if (::geteuid() == 0) ASSERT_EQ(::chown(foreign.c_str(), other, other), 0);
  const mode_t foreign_mode = ModeBits(foreign);

  struct Case {
    std::string path;
    mode_t mode;
    std::string why;
  };
  const Case cases[] = {
      {dir / "sticky", 01777, "it is sticky or writable by everyone"},
      {dir / "open", 0777, "it is sticky or writable by everyone"},
      {foreign, foreign_mode, "it is not owned by the current user"},
  };
  for (const Case& c : cases) {
    auto refused = OwnerOnlyDirectory::Ensure(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().code, OwnerOnlyReason::kUnsafeDirectory);
    EXPECT_EQ(refused.error().subject, c.path);
    EXPECT_EQ(refused.error().message.rfind("Refusing to use '" + c.path + "' as a private directory: " + c.why, 0),
              0u)
        << refused.error().message;
    EXPECT_EQ(ModeBits(c.path), c.mode);  // never re-moded
  }
}

TEST(OwnerOnlyDirectoryTest, CreateVerifiedRefusesAnOpenDirectory) {
  TempDir dir;
  const std::string open = dir / "open";
  MakeDir(open, 0755);
  auto refused = OwnerOnlyDirectory::CreateVerified(open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "'" + open +
                "' is mode OtherExecute, OtherRead, GroupExecute, GroupRead, UserExecute, UserWrite, UserRead, "
                "not owner-only.");
  EXPECT_EQ(ModeBits(open), 0755u);  // refused, not repaired

  ASSERT_TRUE(OwnerOnlyDirectory::CreateVerified(dir / "fresh/child"));
  EXPECT_EQ(ModeBits(dir / "fresh/child"), 0700u);
  EXPECT_TRUE(OwnerOnlyDirectory::CreateVerified(dir / "fresh/child"));
}

TEST(OwnerOnlyDirectoryTest, FileInTheWayIsAFailure) {
  TempDir dir;
  WriteText(dir / "file", "x");
  EXPECT_FALSE(OwnerOnlyDirectory::Ensure(dir / "file"));
  EXPECT_FALSE(OwnerOnlyDirectory::CreateVerified(dir / "file"));
  EXPECT_FALSE(OwnerOnlyDirectory::CreateVerified(dir / "file/sub"));
  EXPECT_EQ(ReadText(dir / "file"), "x");
}

TEST(OwnerOnlyFileTest, CreatesOnlyNewFilesWithOwnerOnlyMode) {
  ScopedUmask umask(0);
  TempDir dir;
  auto created = OwnerOnlyFile::CreateNew(dir / "token");
  ASSERT_TRUE(created);
  ASSERT_EQ(::write(created->get(), "secret", 6), 6);
  created->Reset();
  EXPECT_EQ(ModeBits(dir / "token"), 0600u);
  EXPECT_EQ(ReadText(dir / "token"), "secret");

  auto again = OwnerOnlyFile::CreateNew(dir / "token");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().system, std::make_error_code(std::errc::file_exists));

  // A link planted at the path is not followed to create its target.
  MakeLink(dir / "elsewhere", dir / "planted");
  EXPECT_FALSE(OwnerOnlyFile::CreateNew(dir / "planted"));
  EXPECT_NE(::access((dir / "elsewhere").c_str(), F_OK), 0);
}

TEST(DescribeModeTest, NamesBitsInAscendingOrder) {
  EXPECT_EQ(DescribeMode(0700), "UserExecute, UserWrite, UserRead");
  EXPECT_EQ(DescribeMode(01002), "OtherWrite, StickyBit");
  EXPECT_EQ(DescribeMode(06040), "GroupRead, SetGroup, SetUser");
}

}  // namespace
}  // namespace drav
