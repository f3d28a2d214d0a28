/*
 * Drives ReviewerHome against real directories below a scratch root, so modes, links and leftovers
 * are checked on the file system itself. Of picks a vendor's family, whose methods take the state
 * directory and derive the family's root from it. Create claims a home under that root, Delete
 * releases and removes it, and SweepStale clears directories that carry another epoch. Refusals
 * are compared by their full message or log text, so rewording one means changing it here too.
 */
#include "daemon/runtimes/reviewer_homes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class ReviewerHomesTest : public testing_support::ScratchDirTest {
 protected:
  // Just a path: nothing in this fixture creates the directory, so Create has to cope with missing
  // parents.
  std::string State() const { return (root_ / "state").string(); }
  // Uses lstat, so a symbolic link would report its own mode and not its target's. The 07777 mask
  // keeps the set-id and sticky bits, so equality with 0700 also shows those are clear. A path
  // that cannot be read gives 0, which never equals 0700.
  static unsigned HomeMode(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
  Logger logger_{"reviewer-homes-test"};
};

// The vendors with a private directory family, each with its own root (so
// that one vendor's start-up sweep never deletes another's), and the others
// with none; the sweep reaches every family once.
TEST_F(ReviewerHomesTest, EachVendorHasItsOwnFamilyOrNone) {
  const std::map<HarnessId, std::string> roots = {{HarnessId::kKiro, "kiro-reviewers"},
                                                  {HarnessId::kPi, "pi-reviewers"},
                                                  {HarnessId::kOpenCode, "opencode-reviewers"},
                                                  {HarnessId::kAntigravity, "antigravity-reviewers"}};
  std::vector<const ReviewerHome*> expected;
  for (int i = 0; i < kHarnessCount; ++i) {
    const auto harness = static_cast<HarnessId>(i);
    SCOPED_TRACE(std::string(HarnessNames::VendorId(harness)));
    const ReviewerHome* home = ReviewerHome::Of(harness);
    const auto root = roots.find(harness);
    // Has to be fatal: it ties a non-null home to an entry in the table, which is what lets
    // root->second be read below.
    ASSERT_EQ(home != nullptr, root != roots.end());
    if (home == nullptr) continue;
    EXPECT_EQ(home->Root(State()), State() + "/" + root->second);
    expected.push_back(home);
  }
  const std::span<const ReviewerHome* const> all = ReviewerHome::All();
  // Compares pointers, not contents: All must hand out the same objects as Of, in ascending
  // HarnessId order and without duplicates.
  EXPECT_EQ(std::vector<const ReviewerHome*>(all.begin(), all.end()), expected);
}

TEST_F(ReviewerHomesTest, NamesJoinThePrefixTheEpochAndTheAgentIdWithOtherCharactersReplaced) {
  struct Case {
    const ReviewerHome& member;
    std::string epoch;
    std::string agent_id;
    std::string name;
  };
  // The hyphen is replaced too, so "e-1" becomes "e_1" and hyphens are left to separate the parts.
  // Letters and digits outside ASCII stay. Replacement counts UTF-16 units, not bytes: the emoji
  // takes four bytes in UTF-8 but two units, so "a" plus the emoji ends as "a__".
  const Case cases[] = {
      {*ReviewerHome::Of(HarnessId::kKiro), "unpinned", "agent 1/x", "drav-kiro-reviewer-unpinned-agent_1_x"},
      {*ReviewerHome::Of(HarnessId::kPi), "e-1", "a.b", "drav-pi-reviewer-e_1-a_b"},
      {*ReviewerHome::Of(HarnessId::kOpenCode), "E", "../up", "drav-opencode-reviewer-E-___up"},
      {*ReviewerHome::Of(HarnessId::kAntigravity), "E", "Zoë٣", "drav-antigravity-reviewer-E-Zoë٣"},
      {*ReviewerHome::Of(HarnessId::kKiro), "E", "a\xF0\x9F\x98\x80", "drav-kiro-reviewer-E-a__"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.member.NameFor(c.epoch, c.agent_id), c.name) << c.agent_id;
}

TEST_F(ReviewerHomesTest, CreateMakesAFreshOwnerOnlyDirectoryAndRefusesOneHeldOrOpenToOthers) {
  const ReviewerHome& kiro = *ReviewerHome::Of(HarnessId::kKiro);
  Result<std::string> first = kiro.Create(State(), "E", "agent-1", logger_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(HomeMode(*first), 0700u);
  EXPECT_EQ(HomeMode(kiro.Root(State())), 0700u);
  // Makes the live home non-empty; the same file then shows that the refused second launch deleted
  // nothing.
  std::ofstream(*first + "/left") << "x";

  // A second launch whose id sanitizes to the same name must not take the
  // live one's home.
  Result<std::string> twin = kiro.Create(State(), "E", "agent_1", logger_);
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().message, "kiro_reviewer_home_not_empty: '" + *first +
                                      "' still holds content from a previous launch that could not be removed. "
                                      "Refusing rather than handing a reviewer another review's context, or the "
                                      "global MCP servers an empty home exists to suppress.");
  EXPECT_TRUE(fs::exists(*first + "/left"));

  // Once the first launch let go, its leftover is deleted by the next Create.
  kiro.Delete(*first, State(), logger_);
  EXPECT_FALSE(fs::exists(*first));
  // Made directly and not through Create, so no launch holds this directory. Create must clear it
  // and return an empty home at the same name.
  fs::create_directories(*first + "/stale");
  Result<std::string> again = kiro.Create(State(), "E", "agent-1", logger_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_empty(*again));
  kiro.Delete(*again, State(), logger_);

  // A root open to others refuses every launch of that member.
  const std::string root = ReviewerHome::Of(HarnessId::kPi)->Root(State());
  fs::create_directories(root);
  // Set explicitly because the mode create_directories gives depends on the umask. The expected
  // message lists the bits of 0755 from lowest to highest, from OtherExecute (0001) up to UserRead
  // (0400), with both write bits for group and others absent.
  fs::permissions(root, fs::perms(0755));
  Result<std::string> open = ReviewerHome::Of(HarnessId::kPi)->Create(State(), "E", "agent-1", logger_);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message,
            "pi_reviewer_launch_dir_not_owner_only: '" + root +
                "' is mode OtherExecute, OtherRead, GroupExecute, GroupRead, UserExecute, UserWrite, UserRead. The "
                "reviewer's launch directory, and so the review context it carries, would be readable by other users "
                "on this host.");

  Result<OpenCodeReviewerDirs> dirs =
      ReviewerHome::Of(HarnessId::kOpenCode)->CreateOpenCode(State(), "E", "agent-1", logger_);
  ASSERT_TRUE(dirs);
  for (const std::string* sub : {&dirs->config_dir, &dirs->home, &dirs->config_home}) {
    EXPECT_EQ(HomeMode(*sub), 0700u) << *sub;
  }
  EXPECT_EQ(fs::path(dirs->config_home).filename(), "xdg-config");
}

TEST_F(ReviewerHomesTest, DeleteStaysInItsRootAndNeverFollowsALink) {
  testing_support::CapturedLog log;
  const ReviewerHome& kiro = *ReviewerHome::Of(HarnessId::kKiro);
  Result<std::string> home = kiro.Create(State(), "E", "agent-1", logger_);
  ASSERT_TRUE(home);
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "keep") << "kept";
  // Deleting the home must unlink this entry itself. A removal that went through the link would
  // take "keep" with it.
  fs::create_directory_symlink(root_ / "elsewhere", fs::path(*home) / "link");
  kiro.Delete(*home, State(), logger_);
  EXPECT_FALSE(fs::exists(*home));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep"));

  // The root is refused as well, since it is not inside itself and deleting it would take every
  // home of the family. The last path starts with the root's text but leaves it through "..", so
  // comparing prefixes alone would not be enough.
  for (const fs::path& outside :
       {root_ / "elsewhere", fs::path(kiro.Root(State())), fs::path(kiro.Root(State())) / ".." / "elsewhere"}) {
    kiro.Delete(outside.string(), State(), logger_);
  }
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::exists(kiro.Root(State())));
  EXPECT_TRUE(log.Contains("Kiro reviewer home " + (root_ / "elsewhere").string() + " resolves outside " +
                           kiro.Root(State()) + "; refusing to delete"));
}

TEST_F(ReviewerHomesTest, TheSweepRemovesOtherEpochsDirectoriesOnly) {
  const ReviewerHome& kiro = *ReviewerHome::Of(HarnessId::kKiro);
  const fs::path root = kiro.Root(State());
  // With "E" as the current epoch, this is the one entry that meets all the conditions: a
  // directory, the family's prefix and a different epoch. Its subdirectory shows that the removal
  // is recursive. The three entries below each miss one condition and stay.
  fs::create_directories(root / "drav-kiro-reviewer-F-x" / "deep");
  fs::create_directories(root / "drav-kiro-reviewer-E-x");
  fs::create_directories(root / "other-F-x");
  std::ofstream(root / "drav-kiro-reviewer-F-file") << "a file";
  kiro.SweepStale(State(), "E", logger_);
  EXPECT_FALSE(fs::exists(root / "drav-kiro-reviewer-F-x"));
  EXPECT_TRUE(fs::exists(root / "drav-kiro-reviewer-E-x"));
  EXPECT_TRUE(fs::exists(root / "other-F-x"));
  EXPECT_TRUE(fs::exists(root / "drav-kiro-reviewer-F-file"));
  // A missing root is nothing to sweep.
  ReviewerHome::Of(HarnessId::kPi)->SweepStale(State(), "E", logger_);
  // Sweeping must not create the root either.
  EXPECT_FALSE(fs::exists(ReviewerHome::Of(HarnessId::kPi)->Root(State())));
}

}  // namespace
}  // namespace drav
