#include "daemon/lifecycle/coverage_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ManualClock;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

class CoverageJournalTest : public ::testing::Test {
 protected:
  bool Boot(const std::string& id, std::optional<std::string> prior, bool indeterminate = false, bool covers = true) {
    return CoverageJournal(dir_ / "state", clock_, Logger("test")).RecordBoot(id, prior, indeterminate, covers);
  }
  std::string File() const { return ReadText(dir_ / "state/coverage.json"); }

  TempDir dir_;
  ManualClock clock_;
};

TEST_F(CoverageJournalTest, APlatformThatCoversFoldsCleanSuccessionsOnly) {
  EXPECT_TRUE(Boot("A", std::nullopt));
  EXPECT_EQ(File(), R"({"initialized":true,"instance_id":"A","cumulative_covered":true})");
  EXPECT_EQ(ModeBits(dir_ / "state/coverage.json"), 0600u);
  EXPECT_EQ(ModeBits(dir_ / "state"), 0700u);
  EXPECT_TRUE(Boot("B", "A"));
  // Another prior instance (letter case counts): false, and false for ever.
  EXPECT_FALSE(Boot("C", "b"));
  EXPECT_EQ(File(), R"({"initialized":true,"instance_id":"C","cumulative_covered":false})");
  EXPECT_FALSE(Boot("D", "C"));
}

TEST_F(CoverageJournalTest, AnyDoubtAtTheFirstBootIsFalse) {
  EXPECT_FALSE(Boot("A", "prior"));
  std::filesystem::remove(dir_ / "state/coverage.json");
  EXPECT_FALSE(Boot("A", std::nullopt, /*indeterminate=*/true));
}

TEST_F(CoverageJournalTest, LinuxAlwaysAnswersFalse) {
  EXPECT_FALSE(Boot("A", std::nullopt, false, /*covers=*/false));
  EXPECT_EQ(File(), R"({"initialized":true,"instance_id":"A","cumulative_covered":false})");
  EXPECT_FALSE(Boot("B", "A", false, false));
}

TEST_F(CoverageJournalTest, EveryTruncationIsFalseAndIsMovedAsideBeforeTheRewrite) {
  const std::string whole = R"({"initialized":true,"instance_id":"A","cumulative_covered":true})";
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::create_directories(dir_ / "state");
    WriteText(dir_ / "state/coverage.json", whole.substr(0, length));
    const bool complete = length == whole.size();
    testing_support::CapturedLog captured;
    EXPECT_EQ(Boot("B", "A"), complete);
    // What was dropped is said once, with its size.
    const std::string dropped = "dropped 1 record(s), " + std::to_string(length) + " byte(s)";
    EXPECT_EQ(captured.Contains(dropped), !complete) << dropped;
    EXPECT_EQ(File(), std::string(R"({"initialized":true,"instance_id":"B","cumulative_covered":)") +
                          (complete ? "true}" : "false}"));
    // The unreadable bytes are kept aside.
    EXPECT_EQ(testing_support::ListNames(dir_ / "state").size(), complete ? 1u : 2u);
  }
}

// A document that reads but is no journal is set aside like a torn one, and
// the one warning says where it went.
TEST_F(CoverageJournalTest, AWrongShapedJournalIsSetAsideNeverWrittenOver) {
  for (const std::string shape : {"null", "{}", R"({"instance_id":"A","cumulative_covered":true})",
                                  R"({"initialized":false,"instance_id":"A","cumulative_covered":true})"}) {
    SCOPED_TRACE(shape);
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::create_directories(dir_ / "state");
    WriteText(dir_ / "state/coverage.json", shape);
    testing_support::CapturedLog captured;
    EXPECT_FALSE(Boot("B", "A"));
    std::vector<std::string> names = testing_support::ListNames(dir_ / "state");
    ASSERT_EQ(names.size(), 2u);
    std::erase(names, "coverage.json");
    ASSERT_TRUE(names[0].starts_with("coverage.json.corrupt-")) << names[0];
    const std::string aside = dir_ / ("state/" + names[0]);
    EXPECT_EQ(ReadText(aside), shape);
    EXPECT_TRUE(captured.Contains("set it aside as " + aside));
    EXPECT_EQ(File(), R"({"initialized":true,"instance_id":"B","cumulative_covered":false})");
  }
}

TEST_F(CoverageJournalTest, AFailedWriteAnswersFalse) {
  WriteText(dir_ / "state", "a file where the directory should be");
  EXPECT_FALSE(Boot("A", std::nullopt));
}

}  // namespace
}  // namespace drav
