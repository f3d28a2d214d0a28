#include "core/fs/path_safety.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::MakeDir;
using testing_support::MakeLink;
using testing_support::TempDir;
using testing_support::WriteText;

// link0 -> link1 -> ... -> link<count-1> -> target
void MakeChain(const TempDir& dir, int count) {
  for (int i = 0; i < count; ++i) {
    std::string next = i + 1 < count ? "link" + std::to_string(i + 1) : "target";
    MakeLink(next, dir / ("link" + std::to_string(i)));
  }
}

TEST(CanonicalPathTest, FollowsFortyLinksAndRefusesTheFortyFirst) {
  TempDir forty;
  MakeChain(forty, 40);
  auto resolved = CanonicalPath::TryResolve(forty / "link0/x");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, forty / "target/x");

  TempDir forty_one;
  MakeChain(forty_one, 41);
  auto refused = CanonicalPath::TryResolve(forty_one / "link0/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().system, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(refused.error().subject, forty_one / "link40/x");
}

TEST(CanonicalPathTest, LinkLoopIsRefused) {
  TempDir dir;
  MakeLink("b", dir / "a");
  MakeLink("a", dir / "b");
  MakeLink("self", dir / "self");
  for (const char* start : {"a", "self/x"}) {
    SCOPED_TRACE(start);
    auto resolved = CanonicalPath::TryResolve(dir / start);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().system, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    EXPECT_FALSE(CanonicalPath::IsWithin(dir / start, dir.path()));
  }
}

TEST(CanonicalPathTest, ResolvesRelativeTargetsDotDotAndMissingComponents) {
  TempDir dir;
  MakeDir(dir / "a", 0755);
  MakeDir(dir / "a/b", 0755);
  MakeDir(dir / "elsewhere", 0755);
  MakeDir(dir / "elsewhere/inner", 0755);
  MakeLink("../x", dir / "a/b/up");
  MakeLink(dir / "elsewhere/inner", dir / "a/jump");

  // More ".." than dir/a/b has folders, wherever the temporary folder is.
  std::string past_root = dir / "a/b";
  for (const char c : std::string(dir / "a/b")) {
    if (c == '/') past_root += "/..";
  }
  past_root += "/../..";

  struct Case {
    std::string path;
    std::string real;
  };
  const Case cases[] = {
      {dir / "a/b/up", dir / "a/x"},
      // ".." after a link goes to the parent of the link's target.
      {dir / "a/jump/..", dir / "elsewhere"},
      {dir / "a/./b//missing/deeper", dir / "a/b/missing/deeper"},
      {past_root, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = CanonicalPath::TryResolve(c.path);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, c.real);
  }
  // PhysicalPath removes ".." before looking at links.
  EXPECT_EQ(PhysicalPath::Of(dir / "a/jump/.."), dir / "a");
  EXPECT_EQ(PhysicalPath::Of(dir / "a/jump/file"), dir / "elsewhere/inner/file");
}

TEST(CanonicalPathTest, RelativePathsStartAtTheCurrentDirectory) {
  TempDir dir;
  MakeDir(dir / "sub", 0755);
  std::string previous = *CurrentDirectory();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto resolved = CanonicalPath::TryResolve("sub/../sub/file");
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, dir / "sub/file");
}

TEST(CanonicalPathTest, IsWithinComparesRealPathsExactly) {
  TempDir dir;
  MakeDir(dir / "root", 0755);
  MakeDir(dir / "root/inside", 0755);
  MakeDir(dir / "outside", 0755);
  MakeLink(dir / "outside", dir / "root/escape");
  MakeLink(dir / "root/inside", dir / "via-link");

  struct Case {
    std::string path;
    std::string root;
    bool within;
  };
  const Case cases[] = {
      {dir / "root", dir / "root", true},
      {dir / "root/inside/new", dir / "root", true},
      {dir / "via-link/new", dir / "root", true},
      {dir / "root/escape/file", dir / "root", false},
      {dir / "root/../outside", dir / "root", false},
      {dir / "rootx", dir / "root", false},
      // Linux file systems tell letter case apart: /ROOT is another directory.
      {dir / "ROOT/inside", dir / "root", false},
      {dir / "anything", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(CanonicalPath::IsWithin(c.path, c.root), c.within);
  }
}

TEST(PathExclusionTest, ContainsIsATestOnWholeSegments) {
  struct Case {
    const char* parent;
    const char* child;
    bool contained;
  };
  const Case cases[] = {
      {"/a", "/a", true},      {"/a", "/a/b", true},  {"/a/", "/a/b", true},  {"/a", "/ab", false},
      {"/a", "/a/..b", true},  {"/a", "/", false},    {"/a/b", "/a/b/../c", false},
      {"/a", "/A/b", false},   {"/", "/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " ⊇ " + c.child);
    EXPECT_EQ(PathExclusion::Contains(c.parent, c.child), c.contained);
  }
}

TEST(PathExclusionTest, AllowListWithHomeEntries) {
  TempDir home;
  MakeDir(home / "work", 0755);
  const std::vector<std::string> allowed{"  ", "~/work"};
  EXPECT_FALSE(PathExclusion::IsOutsideAllowlist(home / "work/x", allowed, home.path()));
  EXPECT_FALSE(PathExclusion::IsOutsideAllowlist(home / "work", allowed, home.path()));
  EXPECT_TRUE(PathExclusion::IsOutsideAllowlist(home / "work2", allowed, home.path()));
  EXPECT_TRUE(PathExclusion::IsOutsideAllowlist(" ", allowed, home.path()));
  EXPECT_FALSE(PathExclusion::IsOutsideAllowlist(home / "anywhere", {}, home.path()));
  EXPECT_EQ(PathExclusion::Normalize("~", home.path()), home.path());
  EXPECT_EQ(PathExclusion::Normalize("~/work/", home.path()), home / "work");
  EXPECT_EQ(PathExclusion::Normalize("", home.path()), "");
}

TEST(PathExclusionTest, ExcludedEntryThatIsALinkCoversItsTarget) {
  TempDir home;
  MakeDir(home / "secrets", 0700);
  MakeLink(home / "secrets", home / "secret-link");
  const std::vector<std::string> excluded{"~/secret-link"};
  EXPECT_TRUE(PathExclusion::IsExcluded(home / "secrets/key", excluded, home.path()));
  EXPECT_TRUE(PathExclusion::IsExcluded(home / "secret-link/key", excluded, home.path()));
  EXPECT_FALSE(PathExclusion::IsExcluded(home / "public", excluded, home.path()));
  EXPECT_FALSE(PathExclusion::IsExcluded("", excluded, home.path()));
  EXPECT_FALSE(PathExclusion::IsExcluded(home / "secrets", {}, home.path()));
}

TEST(PathEvidenceTest, FindsWhatBlocksAPath) {
  TempDir dir;
  MakeDir(dir / "dir", 0755);
  WriteText(dir / "file", "x");
  MakeLink(dir / "nowhere", dir / "dangling");
  MakeLink(dir / "dir", dir / "dir-link");

  struct Case {
    std::string path;
    bool blocked;
  };
  const Case cases[] = {
      {dir / "dir/new", false},
      {dir / "dir/missing/deeper/new", false},
      {dir / "file/new", true},
      {dir / "file/missing/new", true},
      {dir / "dangling", true},
      {dir / "dangling/missing/new", true},
      {dir / "dir-link", true},
      {dir / "dir-link/new", false},
      {"relative-name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathEvidence::PathBlockedByFileOrLink(c.path), c.blocked);
  }
  EXPECT_TRUE(PathEvidence::IsLink(dir / "dangling"));
  EXPECT_FALSE(PathEvidence::IsLink(dir / "dir"));
  EXPECT_FALSE(PathEvidence::IsLink(dir / "absent"));
}

TEST(FinalLinkTargetTest, FollowsTheWholeChain) {
  TempDir dir;
  MakeChain(dir, 3);
  EXPECT_EQ(FinalLinkTarget(dir / "link0"), dir / "target");
  EXPECT_EQ(FinalLinkTarget(dir / "plain"), dir / "plain");
  MakeLink("loop", dir / "loop");
  EXPECT_EQ(FinalLinkTarget(dir / "loop"), std::nullopt);
}

}  // namespace
}  // namespace drav
