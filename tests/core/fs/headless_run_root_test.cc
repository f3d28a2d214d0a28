#include "core/fs/headless_run_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ListNames;
using testing_support::MakeDir;
using testing_support::MakeLink;
using testing_support::ModeBits;
using testing_support::TempDir;
using testing_support::WriteText;

constexpr const char* kRunRootHex = "0123456789abcdef0123456789abcdef";

bool IsLowerHexText(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HeadlessRunRootTest, SanitizeKeepsOneCharacterPerCharacter) {
  EXPECT_EQ(HeadlessRunRoot::Sanitize("e1-a_b\xC3\xA9Z9"), "e1_a_b_Z9");
  EXPECT_EQ(HeadlessRunRoot("/state", "4f-2").Owner(), "4f_2");
  EXPECT_EQ(HeadlessRunRoot("/state", "e1").Path(), "/state/headless-runs");
}

TEST(HeadlessRunRootTest, RunNames) {
  const std::string hex = kRunRootHex;
  struct Case {
    std::string name;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"pi-e0-" + hex, "e0"},
      {"opencode--" + hex, ""},
      {"pi-e0-0123456789ABCDEF0123456789abcdef", std::nullopt},
      {"pi-e0-" + hex.substr(1), std::nullopt},
      {"pi-e0-x-" + hex, std::nullopt},
      {"-e0-" + hex, std::nullopt},
      {"p_i-e0-" + hex, std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeadlessRunRoot::IsRunName(c.name), c.owner);
  }
}

TEST(HeadlessRunRootTest, CreateMakesPrivateRunAndChildren) {
  TempDir dir;
  HeadlessRunRoot root(dir.path(), "e1");
  auto run = root.Create("pi");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(ModeBits(root.Path()), 0700u);
  EXPECT_EQ(ModeBits(run->Path()), 0700u);
  const std::string name = run->Path().substr(root.Path().size() + 1);
  ASSERT_EQ(name.size(), 3 + 3 + 32u);
  EXPECT_EQ(name.substr(0, 6), "pi-e1-");
  EXPECT_TRUE(IsLowerHexText(name.substr(6))) << name;
  EXPECT_EQ(HeadlessRunRoot::IsRunName(name), "e1");

  auto cwd = run->Child("cwd");
  ASSERT_TRUE(cwd) << cwd.error().message;
  EXPECT_EQ(cwd->Path(), run->Path() + "/cwd");
  EXPECT_EQ(ModeBits(cwd->Path()), 0700u);
  EXPECT_TRUE(ListNames(cwd->Path()).empty());

  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto child = run->Child(bad);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().Is(ErrorReason::kArgument));
    EXPECT_EQ(child.error().message, "'" + std::string(bad) + "' is not a single directory name.");
  }
  for (const char* bad : {"", "p-i", "p i", "pi/x"}) {
    SCOPED_TRACE(bad);
    auto refused = root.Create(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorReason::kArgument));
    EXPECT_EQ(refused.error().message, "'" + std::string(bad) + "' is not an alphanumeric prefix.");
  }
}

TEST(HeadlessRunRootTest, DisposeDeletesTheTreeWithoutFollowingLinks) {
  TempDir dir;
  MakeDir(dir / "outside", 0700);
  WriteText(dir / "outside/keep.txt", "kept");
  HeadlessRunRoot root(dir / "state", "e1");
  std::string run_path;
  {
    auto run = root.Create("opencode");
    ASSERT_TRUE(run);
    run_path = run->Path();
    auto home = run->Child("home");
    ASSERT_TRUE(home);
    MakeLink(dir / "outside", home->Path() + "/.aws");
    WriteText(run_path + "/system-prompt.md", "x");
    HeadlessRunDirectory moved = std::move(*run);
    moved.Dispose();
    EXPECT_FALSE(testing_support::IsSymlink(home->Path() + "/.aws"));
  }
  EXPECT_TRUE(ListNames(root.Path()).empty());
  EXPECT_EQ(testing_support::ReadText(dir / "outside/keep.txt"), "kept");
}

TEST(HeadlessRunRootTest, RefusesRootsAndRunDirectoriesThatAreNotPrivate) {
  {
    TempDir dir;
    MakeDir(dir / "state", 0777);
    HeadlessRunRoot root(dir / "state", "e1");
    auto run = root.Create("pi");
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().Is(HeadlessRunReason::kRefused));
    EXPECT_EQ(run.error().message,
              "'" + root.Path() + "' is not private: '" + (dir / "state") + "' is writable by others and not sticky.");
  }
  {
    TempDir dir;
    MakeDir(dir / "state", 0700);
    MakeDir(dir / "state/headless-runs", 0750);
    auto run = HeadlessRunRoot(dir / "state", "e1").Create("pi");
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().message.find("is mode"), std::string::npos) << run.error().message;
    EXPECT_NE(run.error().message.find("not owner-only."), std::string::npos) << run.error().message;
  }
  {
    TempDir dir;
    MakeDir(dir / "run", 0700);
    WriteText(dir / "run/left.txt", "");
    auto run = HeadlessRunRoot::CreatePrivate(dir / "run");
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().Is(HeadlessRunReason::kRefused));
    EXPECT_EQ(run.error().message, "'" + (dir / "run") + "' is not empty.");
  }
}

TEST(HeadlessRunRootTest, SweepRemovesOnlyRunsOfOtherOwners) {
  TempDir dir;
  HeadlessRunRoot root(dir.path(), "e1");
  const std::string hex = kRunRootHex;
  const std::vector<std::string> kept = {
      "pi-e1-" + hex, "pi-e0-0123456789ABCDEF0123456789abcdef", "pi-e0-" + hex.substr(4), "pi-e0-x-" + hex,
      "-e0-" + hex,   "notes.txt",
  };
  MakeDir(root.Path(), 0700);
  MakeDir(root.Path() + "/pi-e0-" + hex, 0700);
  WriteText(root.Path() + "/pi-e0-" + hex + "/system-prompt.md", "x");
  WriteText(root.Path() + "/opencode-unpinned-" + hex, "a stray file of that name");
  for (const std::string& name : kept) MakeDir(root.Path() + "/" + name, 0700);
  EXPECT_EQ(root.SweepStale(), std::nullopt);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListNames(root.Path()), expected);
}

TEST(HeadlessRunRootTest, SweepRefusesRootsItCannotTrust) {
  struct Case {
    const char* name;
    void (*make)(const std::string& state, const std::string& root);
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, std::nullopt},
      {"a link",
       [](const std::string& state, const std::string& root) {
         MakeDir(state + "/elsewhere", 0700);
         MakeLink(state + "/elsewhere", root);
       },
       "it is a link"},
      {"a dangling link", [](const std::string& state, const std::string& root) { MakeLink(state + "/gone", root); },
       "it does not exist"},
      {"a file", [](const std::string&, const std::string& root) { WriteText(root, ""); }, "it is not a directory"},
      {"mode 0750", [](const std::string&, const std::string& root) { MakeDir(root, 0750); }, "it is not mode 0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeadlessRunRoot root(dir.path(), "e1");
    c.make(dir.path(), root.Path());
    std::optional<std::string> message = root.SweepStale();
    if (!c.reason) {
      EXPECT_EQ(message, std::nullopt);
    } else {
      EXPECT_EQ(message, "'" + root.Path() + "' was not swept: " + *c.reason + ".");
    }
  }
}

}  // namespace
}  // namespace drav
