/*
 * Exercises the seeding of reviewer version floors, which records an installed version as a
 * vendor's minimum when none is recorded yet. Most tests pass SeedVersionFloor a lookup callback,
 * so they need no vendor program; the last runs SeedReviewerFloors against scripts found through a
 * configured search directory. Results are read back from the store under the scratch state
 * directory, and the messages from the stream handed in.
 */
#include "daemon/vendors/probing/reviewer_floor_seeding.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::WriteFakeProgram;

class ReviewerFloorSeedingTest : public testing_support::ScratchDirTest {
 protected:
  std::string State() const { return (root_ / "state").string(); }
  // Builds a new store on each call, so a test reads what was recorded under the state directory
  // and not a value held by an earlier store object.
  std::optional<std::string> Floor(std::string_view vendor) const {
    return ReviewerVersionStore::For(State(), vendor).Affirmed();
  }
};

TEST_F(ReviewerFloorSeedingTest, SeedsTheInstalledVersionWithTheCorrectionHint) {
  std::ostringstream err;
  // The vendor key and the program name differ here: the record and the affirm hint use kiro,
  // while the quoted version command uses kiro-cli.
  SeedVersionFloor(State(), "kiro", "kiro-cli", [](std::string_view) { return std::string("1.19.3"); }, err);
  EXPECT_EQ(Floor("kiro"), "1.19.3");
  EXPECT_EQ(err.str(),
            "kiro reviewer version floor seeded at 1.19.3 (from 'kiro-cli --version'). Correct it with "
            "`drav daemon reviewer affirm --vendor kiro` if that is not the installed build.\n");
  // Masking with perms::all leaves the permission bits alone, which must be exactly owner read and
  // write (0600).
  EXPECT_EQ(fs::status(ReviewerVersionStore::For(State(), "kiro").FilePath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReviewerFloorSeedingTest, AnExistingFloorIsNeverOverwritten) {
  ASSERT_TRUE(ReviewerVersionStore::For(State(), "gemini").Affirm("2.0.0"));
  // One version below the floor and one above it: seeding neither lowers nor raises 2.0.0, and it
  // prints nothing.
  for (const std::string installed : {"1.0.0", "3.0.0"}) {
    std::ostringstream err;
    SeedVersionFloor(State(), "gemini", "gemini", [&](std::string_view) { return installed; }, err);
    EXPECT_EQ(Floor("gemini"), "2.0.0");
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(ReviewerFloorSeedingTest, NoVersionSeedsNothing) {
  // An absent version and an empty one are treated alike: no record is made and no message is
  // printed.
  for (const std::optional<std::string>& version : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::ostringstream err;
    SeedVersionFloor(State(), "pi", "pi", [&](std::string_view) { return version; }, err);
    EXPECT_FALSE(ReviewerVersionStore::RecordExists(State(), "pi"));
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(ReviewerFloorSeedingTest, AFailingVendorIsReportedAndSkipped) {
  std::ostringstream err;
  SeedVersionFloor(State(), "grok", "grok", [](std::string_view) -> std::optional<std::string> {
    // The exception must not leave SeedVersionFloor; its text becomes the tail of the skip
    // message.
    throw std::runtime_error("probe exploded");
  }, err);
  EXPECT_EQ(err.str(), "grok reviewer version seeding skipped: probe exploded\n");

  // A regular file stands where a parent directory is needed, so the state directory cannot be
  // created and the write fails after the version was found.
  std::ofstream(root_ / "blocker") << "a file where the state directory should be";
  std::ostringstream write_err;
  SeedVersionFloor((root_ / "blocker" / "state").string(), "muse", "muse",
                   [](std::string_view) { return std::string("0.1.0"); }, write_err);
  // Only the prefix is compared, since the rest is the text of the underlying failure.
  EXPECT_TRUE(write_err.str().starts_with("muse reviewer version seeding skipped: ")) << write_err.str();
}

TEST_F(ReviewerFloorSeedingTest, GatesDecideWhichVendorsAreSeededExceptAntigravity) {
  const fs::path bin = root_ / "bin";
  for (const std::string name : {"kiro-cli", "gemini", "opencode", "pi", "grok", "muse", "agy"}) {
    WriteFakeProgram(bin / name, "echo '" + name + " 1.2.3'");
  }
  DaemonConfig config;
  config.paths.binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{bin.string()});
  // Both gates are off, yet only Pi goes without a floor; Antigravity is seeded regardless of its
  // gate.
  config.reviewers.pi_reviewer_gate = false;
  config.reviewers.antigravity_reviewer_gate = false;
  std::ostringstream err;
  SeedReviewerFloors(State(), config, err);

  for (const std::string_view vendor : {"kiro", "gemini", "opencode", "grok", "muse", "antigravity"}) {
    EXPECT_EQ(Floor(vendor), "1.2.3") << vendor;
  }
  EXPECT_FALSE(ReviewerVersionStore::RecordExists(State(), "pi"));
  // One line per seeded vendor, in the table's order.
  std::istringstream lines(err.str());
  std::vector<std::string> firsts;
  // The first word of a seeding message is the vendor key, so the collected words give the seeding
  // order.
  for (std::string line; std::getline(lines, line);) firsts.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(firsts, (std::vector<std::string>{"kiro", "gemini", "opencode", "grok", "muse", "antigravity"}));
}

}  // namespace
}  // namespace drav
