// Containment and normalisation of paths from repositories the daemon does
// not control.

#include "core/fs/contained_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

TEST(ContainedPathTest, AtOrUnderIsOrdinalAndCaseSensitive) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  const Case cases[] = {{"/r/a", "/r/a", true},        {"/r/a/b", "/r/a/", true},   {"/r/ab", "/r/a", false},
                        {"/R/A", "/r/a", false},       {"/r/a/", "/r/a", true},     {"/x", "/", true},
                        {"/r/e\xCC\x81", "/r/\xC3\xA9", true}};
  for (const Case& c : cases) EXPECT_EQ(ContainedPaths::IsAtOrUnder(c.path, c.root), c.under) << c.path << " " << c.root;
}

TEST(ContainedPathTest, RelativePathsMustBeCleanAndStayInside) {
  for (const char* bad : {"", "a//b", "a/", "./a", "a/..", "/a", "a\\b", "a/.GIT/x", ".git", "e\xCC\x81", "a\nb"}) {
    Result<std::string> refused = ContainedPaths::NormalizeRelativePath(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, std::string("borrowed_snapshot_invalid_path: ") + bad);
  }
  for (const char* good : {"a/.gitignore", "src/.git-hooks", "\xC3\xA9"}) {
    EXPECT_EQ(ContainedPaths::NormalizeRelativePath(good).value(), good);
  }
  EXPECT_EQ(ContainedPaths::ContainedPath("/root/", "a/../b").value(), "/root/b");
  for (const char* escape : {"", "a/../..", "..", "/etc", "a/../../rootx"}) {
    Result<std::string> refused = ContainedPaths::ContainedPath("/root", escape);
    ASSERT_FALSE(refused) << escape;
    EXPECT_EQ(refused.error().code, "borrowed_snapshot_path_escape");
    EXPECT_EQ(refused.error().subject, escape);
  }
}

TEST(ContainedPathTest, LinksAreResolvedAndRefusedWhereTheyLeadInside) {
  testing_support::GitSandbox sandbox;
  const fs::path existing = sandbox.root() / "existing";
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  fs::create_directories(existing);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, existing / "link");
  EXPECT_EQ(ContainedPaths::ResolveDeepestExisting((existing / "link/missing/deeper").string()).value(),
            (elsewhere / "missing/deeper").string());

  const fs::path source = sandbox.root() / "source";
  fs::create_directories(source);
  fs::create_directory_symlink(source, sandbox.root() / "into-source");
  Result<void> inside = ContainedPaths::EnsureSeparateRoots(source.string(), (sandbox.root() / "into-source/snap").string());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message, "borrowed_snapshot_root_inside_source");
  EXPECT_FALSE(ContainedPaths::EnsureSeparateRoots(source.string(), (sandbox.root() / "SOURCE/x").string()));
  EXPECT_TRUE(ContainedPaths::EnsureSeparateRoots(source.string(), (sandbox.root() / "snapshots/x").string()));

  fs::create_directories(source / "a");
  fs::create_directory_symlink(elsewhere, source / "a" / "b");
  EXPECT_EQ(ContainedPaths::EnsureNoLinkedComponents(source.string(), "a/b/c").error().message,
            "borrowed_snapshot_symlink_unsupported: a/b/c");
  EXPECT_TRUE(ContainedPaths::EnsureNoLinkedComponents(source.string(), "a/missing/b"));

  fs::path chain = sandbox.root() / "loop";
  fs::create_symlink(sandbox.root() / "loop", chain);
  Result<std::string> loop = ContainedPaths::ResolveDeepestExisting((chain / "x").string());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "borrowed_snapshot_path_link_chain_too_deep");
}

}  // namespace
}  // namespace drav
