/*
 * Drives ClaudeJudgeWarmup::RunAsync in a scratch directory with a hand-driven clock, checking the
 * number of passes it reports, the waits it asks for and whether a state file appears. Each test
 * writes a transcript, then a valid policy snapshot, a corrupt one or none, and runs the warmup
 * against them. Snapshot and state file are found by the hyphenless session id while the warmup
 * receives the hyphenated one, so a passing read-ahead also proves that conversion.
 */
#include "transcripts/claude/claude_judge_warmup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/policy/policy_snapshot_store.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "transcripts/claude/claude_transcript_judge_declarations.h"

namespace drav {
namespace {

using std::chrono::milliseconds;
using testing_support::FakeTime;
using testing_support::RunAwaitable;
using testing_support::ScratchDirTest;

constexpr std::string_view kSession = "0a1b2c3d-0000-4000-8000-00000000000a";
// Must stay kSession without its hyphens. If only one of the two changes, the snapshot lands where
// the warmup does not look for it.
constexpr std::string_view kKey = "0a1b2c3d00004000800000000000000a";

class ClaudeJudgeWarmupTest : public ScratchDirTest {
 protected:
  ConfigRoot Config() const { return ConfigRoot((root_ / "config").string()); }
  std::string Transcript() const { return (root_ / "S.jsonl").string(); }
  std::string StateFile() const { return ClaudeJudgeDeclarationReader::StatePath(Config(), kKey); }

  // The yaml text is pasted into a JSON string without escaping, so callers pass it already
  // escaped: "\\n" in the source writes a backslash and an n, which the JSON reader turns into a
  // line break.
  void WriteSnapshot(std::string_view yaml) const {
    const std::string path = PolicySnapshotStore(Config()).PathFor(kKey);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << R"({"id":"s","engine_version":"1","degraded":false,"degradations":[],)"
                        << R"("documents":[{"scope":"User","source_path":"/u","content":")" << yaml << R"("}]})";
  }
  void WriteTranscript() const {
    std::ofstream(Transcript()) << R"({"type":"user","uuid":"0a000000-0000-4000-8000-00000000000a",)"
                                << R"("message":{"role":"user","content":"fix it"}})" << '\n';
  }

  Result<int32_t> Run(const CancelToken& cancel = {}) {
    return RunAwaitable(ClaudeJudgeWarmup::RunAsync(Config(), std::string(kSession), Transcript(),
                                                    std::string("/repo"), time_, cancel));
  }

  FakeTime time_;
};

TEST_F(ClaudeJudgeWarmupTest, ASnapshotThatNeverComesEndsTheScheduleWithNothingWarmed) {
  WriteTranscript();
  const Result<int32_t> passes = Run();
  ASSERT_TRUE(passes);
  EXPECT_EQ(*passes, 0);
  // The delays double from one second, 1 + 2 + 4 + 8 = 15 seconds in all. Running out of them is a
  // success with zero passes, not an error.
  EXPECT_EQ(time_.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                    milliseconds(8000)}));
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
}

TEST_F(ClaudeJudgeWarmupTest, APolicyWithoutTheJudgeReadsNothing) {
  WriteTranscript();
  WriteSnapshot("version: 1\\n");
  const Result<int32_t> passes = Run();
  ASSERT_TRUE(passes);
  EXPECT_EQ(*passes, 0);
  // A readable snapshot settles the question at the first look, so no wait is asked for even
  // though the answer is no.
  EXPECT_TRUE(time_.waits.empty());
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
}

TEST_F(ClaudeJudgeWarmupTest, APolicyWithTheJudgeReadsAheadUnderTheHyphenlessKey) {
  WriteTranscript();
  WriteSnapshot("version: 1\\njudge: {mode: unmatched}\\n");
  const Result<int32_t> passes = Run();
  ASSERT_TRUE(passes);
  EXPECT_EQ(*passes, 1);
  ASSERT_TRUE(std::filesystem::exists(StateFile()));
  const ClaudeJudgeScanState state = ClaudeJudgeDeclarationReader::Load(StateFile(), Transcript());
  EXPECT_EQ(state.turns->size(), 1u);
}

TEST_F(ClaudeJudgeWarmupTest, AnUnreadableSnapshotIsLookedForAgainAndACancelledWaitEndsIt) {
  WriteTranscript();
  const std::string path = PolicySnapshotStore(Config()).PathFor(kKey);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "{";
  // The 1000 ms wait goes through and the 2000 ms one parks, which holds the coroutine still for
  // the cancel. The parked wait is not listed in waits, hence the single entry expected below.
  time_.park_at_least = milliseconds(2000);
  CancelSource cancel;
  boost::asio::io_context io;
  std::optional<Result<int32_t>> result;
  boost::asio::co_spawn(io,
                        ClaudeJudgeWarmup::RunAsync(Config(), std::string(kSession), Transcript(),
                                                    std::string("/repo"), time_, cancel.Token()),
                        [&](std::exception_ptr, Result<int32_t> r) { result.emplace(std::move(r)); });
  io.poll();
  testing_support::WaitUntil(
      io, [&] { return time_.WaiterCount() != 0; }, milliseconds(1000));
  EXPECT_EQ(time_.waits, std::vector<milliseconds>{milliseconds(1000)}) << "the corrupt file was retried";
  cancel.Cancel();
  io.run();
  ASSERT_TRUE(result);
  // A cancelled wait ends in an error, unlike the exhausted schedule, which ends in a plain zero.
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().IsCancelled());
}

}  // namespace
}  // namespace drav
