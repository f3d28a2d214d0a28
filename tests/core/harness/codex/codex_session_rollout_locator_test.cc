/*
 * Rollout files are laid out in a scratch sessions tree, and the locator is asked which one
 * belongs to a spawn, judged by working directory and start time, or to a known session id. Local
 * makes the instants, NameAt puts them into file names, and Write stores each file under the
 * matching day directory. The set of rejected paths is the state carried from one poll to the
 * next. The last test needs no files and checks the time rules directly.
 */
#include "core/harness/codex/codex_session_rollout_locator.h"

#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using RolloutLocator = CodexSessionRolloutLocator;
using TimePoint = RolloutLocator::TimePoint;
using std::chrono::seconds;

// A local wall-clock instant (what rollout names carry).
TimePoint Local(int year, int month, int day, int hour, int minute, int second) {
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies on that date; a fixed 0
  // would put summer instants off by an hour in zones that use it.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&local));
}

// Formats in local time so that names agree with Local in whatever zone the test runs. 10:00:00 on
// 1 March 2026 gives "rollout-2026-03-01T10-00-00-", then the uuid and ".jsonl"; fractions of a
// second are lost.
std::string NameAt(TimePoint at, const std::string& uuid) {
  const time_t seconds_since = std::chrono::system_clock::to_time_t(at);
  struct tm local {};
  ::localtime_r(&seconds_since, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H-%M-%S", &local);
  return "rollout-" + std::string(text) + "-" + uuid + ".jsonl";
}

// The directory is spliced in unescaped, so it must not contain quotes or backslashes; the case
// with backslashes writes its own JSON for that reason.
std::string Meta(const std::string& cwd) { return R"({"type":"session_meta","payload":{"cwd":")" + cwd + R"("}})"; }

class CodexSessionRolloutLocatorTest : public testing_support::ScratchDirTest {
 protected:
  fs::path Sessions() const { return root_ / "sessions"; }
  // Writes a rollout begun at `at` into its dated directory.
  std::string Write(TimePoint at, const std::string& uuid, const std::vector<std::string>& lines) const {
    const time_t seconds_since = std::chrono::system_clock::to_time_t(at);
    struct tm local {};
    ::localtime_r(&seconds_since, &local);
    char day[32];
    // The slashes in the format make one string serve as three nested directories, such as
    // 2026/03/01.
    std::strftime(day, sizeof(day), "%Y/%m/%d", &local);
    const fs::path directory = Sessions() / day;
    fs::create_directories(directory);
    const fs::path path = directory / NameAt(at, uuid);
    // The stream closes when the function returns, so the lines are on disk before a caller starts
    // the locator.
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
    return path.string();
  }
};

constexpr char kA[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr char kB[] = "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a";

// The files lie 3 s before and 2 s after the spawn, and the later one wins. The loser is still a
// valid match and therefore stays out of the rejected set. The directory is asked for as "/w/" but
// recorded as "/w", so a trailing slash must not matter.
TEST_F(CodexSessionRolloutLocatorTest, TheWinnerIsTheMatchClosestToTheSpawnPreferringOneAfterIt) {
  const TimePoint spawn = Local(2026, 3, 1, 10, 0, 0);
  Write(spawn - seconds(3), kA, {Meta("/w")});
  const std::string after = Write(spawn + seconds(2), kB, {Meta("/w")});
  std::set<std::string> rejected;
  Result<std::optional<CodexRollout>> found = RolloutLocator::TryLocateWinner(Sessions(), "/w/", spawn, &rejected);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->path, after);
  // The metadata line holds no id, so this one can only come from the file name, with its hyphens
  // removed.
  EXPECT_EQ((*found)->session_id, "1b2c3d4e5f60718293a4b5c6d7e8f90a");
  EXPECT_TRUE(rejected.empty());
}

TEST_F(CodexSessionRolloutLocatorTest, RolloutsThatCanNeverWinAreRejectedAndUndecidedOnesKept) {
  const TimePoint spawn = Local(2026, 3, 1, 10, 0, 0);
  struct Case {
    const char* name;
    seconds offset;
    std::vector<std::string> lines;
    bool wins;
    bool rejected;
  };
  // A file is rejected only when nothing written later could make it win: too old, another
  // directory, or a thread started by another one, where even an empty parent_thread_id counts. A
  // missing cwd may still arrive, so that file is neither winner nor rejected. Directories compare
  // with case, but "\w\" equals "/w". Unusable lines, such as a cwd of 7, are skipped until a
  // usable one comes.
  const Case cases[] = {
      {"4 s before the spawn counts", seconds(-4), {Meta("/w")}, true, false},
      {"6 s before is too old", seconds(-6), {Meta("/w")}, false, true},
      {"no cwd yet", seconds(1), {R"({"type":"session_meta","payload":{"id":"x"}})", ""}, false, false},
      {"a subagent's", seconds(1), {R"({"payload":{"thread_source":"subagent","cwd":"/w"}})"}, false, true},
      {"a child thread's", seconds(1), {R"({"payload":{"parent_thread_id":"","cwd":"/w"}})"}, false, true},
      {"another directory", seconds(1), {Meta("/other")}, false, true},
      {"letter case differs", seconds(1), {Meta("/W")}, false, true},
      {"backslashes and a trailing slash", seconds(1), {R"({"payload":{"cwd":"\\w\\"}})"}, true, false},
      {"bad lines are passed over", seconds(1),
       {"not json", R"({"payload":null})", R"({"payload":{"cwd":7}})", Meta("/w")}, true, false},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case, which could otherwise win in place of the one under
    // test.
    fs::remove_all(Sessions());
    const std::string path = Write(spawn + c.offset, kA, c.lines);
    // Starts empty for each case because several cases write the very same path, and a rejection
    // left over from one would show up in the next.
    std::set<std::string> rejected;
    Result<std::optional<CodexRollout>> found = RolloutLocator::TryLocateWinner(Sessions(), "/w", spawn, &rejected);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->has_value(), c.wins) << c.name;
    EXPECT_EQ(rejected.contains(path), c.rejected) << c.name;
  }
}

// Both polls share one set. Had the first poll put the path into it, the cwd appended afterwards
// would never be noticed.
TEST_F(CodexSessionRolloutLocatorTest, ARolloutWithoutCwdIsReadAgainOnTheNextPoll) {
  const TimePoint spawn = Local(2026, 3, 1, 10, 0, 0);
  const std::string path = Write(spawn + seconds(1), kA, {R"({"payload":{"id":"x"}})"});
  std::set<std::string> rejected;
  EXPECT_FALSE(RolloutLocator::TryLocateWinner(Sessions(), "/w", spawn, &rejected)->has_value());
  std::ofstream(path, std::ios::app) << Meta("/w") << "\n";
  EXPECT_TRUE(RolloutLocator::TryLocateWinner(Sessions(), "/w", spawn, &rejected)->has_value());
}

// The file begins 3 s before the spawn, inside the allowed margin, but lies under 2026/03/01 while
// the spawn falls on 2026/03/02. Looking only in the spawn's own day directory would miss it. The
// null argument shows that a caller may do without a rejected set.
TEST_F(CodexSessionRolloutLocatorTest, ASpawnJustAfterMidnightStillScansThePreviousDay) {
  const TimePoint spawn = Local(2026, 3, 2, 0, 0, 2);
  const std::string path = Write(Local(2026, 3, 1, 23, 59, 59), kA, {Meta("/w")});
  Result<std::optional<CodexRollout>> found = RolloutLocator::TryLocateWinner(Sessions(), "/w", spawn, nullptr);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->path, path);
}

TEST_F(CodexSessionRolloutLocatorTest, AKnownSessionIsFoundByItsIdInAnyNotation) {
  const std::string path = Write(Local(2026, 3, 1, 10, 0, 0), kA, {Meta("/w")});
  for (const std::string& id : {std::string(kA), std::string("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"),
                               std::string("0a1b2c3d4e5f60718293a4b5c6d7e8f9")}) {
    const std::optional<CodexRollout> found = RolloutLocator::TryLocateSession(Sessions(), id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->path, path);
    EXPECT_EQ(found->session_id, "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  }
  // A name that is no id and a sessions directory that does not exist both give an empty result,
  // not an error.
  EXPECT_FALSE(RolloutLocator::TryLocateSession(Sessions(), "named-session"));
  EXPECT_FALSE(RolloutLocator::TryLocateSession((root_ / "missing").string(), kA));
}

TEST(CodexSessionRolloutLocatorRulesTest, CreationTimesAndClosenessCompareUtcInstants) {
  const TimePoint at = Local(2026, 3, 1, 10, 0, 0);
  EXPECT_EQ(RolloutLocator::TryParseCreationFromFileName("/x/" + NameAt(at, kA)), at);
  EXPECT_EQ(RolloutLocator::TryParseCreationFromFileName("rollout-2026-03-01-" + std::string(kA) + ".jsonl"), std::nullopt);
  EXPECT_EQ(RolloutLocator::TryParseCreationFromFileName("session-2026-03-01T10-00-00-" + std::string(kA) + ".jsonl"),
            std::nullopt);
  // The margin before the spawn is 5 s inclusive: 5 s early still counts and 6 s early does not.
  EXPECT_TRUE(RolloutLocator::IsNewEnough(at - seconds(5), at));
  EXPECT_FALSE(RolloutLocator::IsNewEnough(at - seconds(6), at));
  // The side of the spawn outweighs the distance: 9 s after beats 1 s before. Only on the same
  // side does the smaller gap decide.
  EXPECT_TRUE(RolloutLocator::IsCloserToSpawn(at + seconds(9), at - seconds(1), at));
  EXPECT_FALSE(RolloutLocator::IsCloserToSpawn(at - seconds(1), at + seconds(9), at));
  EXPECT_TRUE(RolloutLocator::IsCloserToSpawn(at + seconds(1), at + seconds(2), at));
  // Equal instants are not closer, so the comparison is strict and a tie does not displace the
  // rollout already held.
  EXPECT_FALSE(RolloutLocator::IsCloserToSpawn(at + seconds(2), at + seconds(2), at));
}

}  // namespace
}  // namespace drav
