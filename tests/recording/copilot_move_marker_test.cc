#include "recording/copilot/copilot_move_marker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/recording/watch_state.h"
#include "recording/copilot/copilot_recorder_state.h"
#include "recording/recorder_beats.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::RunAwaitable;
using testing_support::TempDir;
using testing_support::WriteText;

constexpr std::string_view kMarkerResume =
    R"({"type":"session.resume","id":"res-1","timestamp":"2025-03-01T09:31:00Z","data":{}})";

class CopilotMoveMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path workspace = fs::path(dir_.path()) / "storage" / "ws";
    fs::create_directories(workspace / "chatSessions");
    WriteText((workspace / "workspace.json").string(), R"({"folder":"file://)" + dir_.path() + "/proj\"}");
    WriteText((workspace / "chatSessions" / "chat-1.jsonl").string(),
              R"({"kind":0,"v":{"requests":[{"requestId":"q","timestamp":1740821405120,"message":{"text":"port it"}}]}})"
              "\n");
  }
  void WriteTranscript(std::string_view prompt_time = "2025-03-01T09:30:05.120Z",
                       std::string_view producer = "vscode-copilot-migration") {
    WriteText(transcript_, R"({"type":"session.start","data":{"producer":")" + std::string(producer) +
                               R"(","context":{"cwd":")" + dir_.path() + "/proj\"}}}\n" +
                               R"({"type":"user.message","timestamp":")" + std::string(prompt_time) +
                               R"(","data":{"content":"port it"}})" "\n" + std::string(kMarkerResume) + "\n");
  }
  // One drain's step over `lines` (numbered from `first`).
  std::pair<std::vector<std::string>, std::vector<int32_t>> Append(std::vector<std::string> lines, int32_t first) {
    std::vector<int32_t> numbers;
    for (size_t i = 0; i < lines.size(); ++i) numbers.push_back(first + static_cast<int32_t>(i));
    RunAwaitable(CopilotMoveMarker::AppendAsync(watch(), state(), lines, numbers, transcript_, "sess", {dir_ / "storage"}, now_,
                                                log_));
    return {lines, numbers};
  }

  TempDir dir_;
  std::string transcript_ = dir_ / "events.jsonl";
  // The recorder's watch state and its Copilot steps' own.
  struct States {
    WatchState watch;
    CopilotRecorderState copilot;
  };
  std::unique_ptr<States> owned_state_ = std::make_unique<States>();
  WatchState& watch() { return owned_state_->watch; }
  CopilotRecorderState& state() { return owned_state_->copilot; }
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  testing_support::LineLog log_;
};

TEST_F(CopilotMoveMarkerTest, TheMarkerFollowsTheResumeLineOrLeadsALaterBatch) {
  WriteTranscript();
  // The resume line is in the batch: the marker right after it.
  auto [lines, numbers] = Append({"{}", std::string(kMarkerResume), "{}"}, 1);
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 1500000000, 3}));
  EXPECT_NE(lines[2].find(R"("data":{"sessionId":"chat-1"})"), std::string::npos) << lines[2];
  EXPECT_TRUE(state().move_marker_staged);

  // Not acknowledged: the next drain stages it again at once, first in a
  // batch once the resume line went out before; not before it went out.
  watch().lines_processed = 2;
  EXPECT_EQ(Append({"{}"}, 2).second, (std::vector<int32_t>{2}));
  EXPECT_FALSE(state().move_marker_staged);
  watch().lines_processed = 3;
  EXPECT_EQ(Append({"{}"}, 3).second, (std::vector<int32_t>{1500000000, 3}));
  state().move_marker_sent = true;
  EXPECT_EQ(Append({"{}"}, 4).second, (std::vector<int32_t>{4}));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CopilotMoveMarkerTest, LookupsGiveUpAndSessionsThatWereNotMovedAreNotReadAgain) {
  // No chat matches a prompt of another millisecond: a minute between
  // lookups, and the tenth gives up.
  WriteTranscript("2025-03-01T09:30:05.999Z");
  for (int lookup = 1; lookup <= 10; ++lookup) {
    EXPECT_EQ(Append({std::string(kMarkerResume)}, 2).second, (std::vector<int32_t>{2}));
    EXPECT_EQ(state().move_marker_sent, lookup == 10) << lookup;
    EXPECT_EQ(Append({"{}"}, 3).second, (std::vector<int32_t>{3})) << "no second lookup within the minute";
    now_ += CopilotMoveMarker::kLookupInterval;
  }
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Moved VS Code chat: no single Local chat matches its first prompt; storing it unlinked"});

  // An unmatchable history (no prompt time) gives up on its first lookup.
  owned_state_ = std::make_unique<States>();
  WriteTranscript("not a time");
  Append({"{}"}, 1);
  EXPECT_TRUE(state().move_marker_sent);

  // A session that was not moved: its transcript is never read again.
  owned_state_ = std::make_unique<States>();
  WriteTranscript("2025-03-01T09:30:05.120Z", "copilot-agent");
  Append({"{}"}, 1);
  EXPECT_TRUE(state().moved_checked);
  fs::remove(transcript_);
  testing_support::LineLog fresh;
  std::vector<std::string> lines{"{}"};
  std::vector<int32_t> numbers{1};
  now_ += std::chrono::hours(1);
  RunAwaitable(CopilotMoveMarker::AppendAsync(watch(), state(), lines, numbers, transcript_, "sess", {dir_ / "storage"}, now_,
                                              fresh));
  EXPECT_TRUE(fresh.Lines().empty());
}

TEST_F(CopilotMoveMarkerTest, EveryFailedReadAndTheGivingUpAreEachLogged) {
  // The transcript cannot be read on two lookups a minute apart, then
  // holds a history no chat can match.
  Append({"{}"}, 1);
  Append({"{}"}, 1);
  now_ += CopilotMoveMarker::kLookupInterval;
  Append({"{}"}, 1);
  WriteTranscript("not a time");
  now_ += CopilotMoveMarker::kLookupInterval;
  Append({"{}"}, 1);
  ASSERT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(log_.Lines()[0].rfind("Moved VS Code chat: reading its transcript failed: ", 0), 0u) << log_.Lines()[0];
  EXPECT_EQ(log_.Lines()[1], log_.Lines()[0]);
  EXPECT_EQ(log_.Lines()[2], "Moved VS Code chat: no single Local chat matches its first prompt; storing it unlinked");
}

}  // namespace
}  // namespace drav
