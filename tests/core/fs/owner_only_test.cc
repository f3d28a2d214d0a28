#include "core/fs/owner_only.h"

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
  EXPECT_EQ(again.error().code, std::make_error_code(std::errc::file_exists));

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
