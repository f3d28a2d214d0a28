// What the recorder follows in a Copilot CLI transcript: a main
// transcript's tool calls in flight hold off its end for idleness, whether
// the recorder saw them as they were written or replayed them from lines the
// server already held; a subagent's transcript shows no live session and is
// never ended for idleness.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/recording/recorder_test_fixture.h"

namespace drav {
namespace {

std::string CopilotEvent(const std::string& type, const std::string& data = "{}") {
  return R"({"type":")" + type + R"(","data":)" + data + "}";
}
std::string ToolStart(const std::string& id) {
  return CopilotEvent("tool.execution_start", R"({"toolCallId":")" + id + R"(","toolName":"bash"})");
}
std::string ToolComplete(const std::string& id) {
  return CopilotEvent("tool.execution_complete", R"({"toolCallId":")" + id + R"(","success":true})");
}

class CopilotRecorderTest : public testing_support::RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    ASSERT_EQ(::setenv("DRAV_COPILOT_IDLE_MINUTES", "1", 1), 0);
  }
  void TearDown() override {
    ::unsetenv("DRAV_COPILOT_IDLE_MINUTES");
    RecorderTest::TearDown();
  }

  // A CLI session's transcript, in its session's folder.
  RecordingSource CliSource(const std::string& session, std::optional<std::string> agent = std::nullopt) {
    RecordingSource source = Source("copilot", std::move(agent), session);
    std::filesystem::create_directories(root_ / "projects" / session);
    source.transcript_path = (root_ / "projects" / session / "events.jsonl").string();
    return source;
  }

  static std::vector<std::string> TurnWithToolCalls() {
    return {CopilotEvent("session.start"), CopilotEvent("user.message", R"({"content":"list the files"})"),
            CopilotEvent("assistant.message", R"({"content":"Looking."})"), ToolStart("call-1"), ToolStart("call-2")};
  }
};

TEST_F(CopilotRecorderTest, AMainTranscriptEndsOnIdleOnlyOnceItsLastToolCallFinished) {
  struct Case {
    const char* name;
    // The server's next line at the connect: the lines before it were sent
    // by an earlier run and are only replayed.
    std::optional<int32_t> server_next;
  };
  const Case cases[] = {{"read as written", std::nullopt}, {"replayed at the connect", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = c.server_next ? "s-replayed" : "s-read";
    const RecordingSource source = CliSource(session);
    Append(source.transcript_path, TurnWithToolCalls());
    if (c.server_next) transport_.connect_answers = {*c.server_next};
    const size_t batches_before = transport_.batches.size();
    const int ends_before = Count("idle for");
    auto recorder = Make(source);
    Start(recorder);
    if (!c.server_next) ASSERT_TRUE(AdvanceUntil([&] { return transport_.batches.size() > batches_before; }));

    // Three quiet minutes with two calls, then with one, in flight.
    AdvanceUntil([] { return false; }, 180);
    EXPECT_FALSE(run_done_);
    Append(source.transcript_path, {ToolComplete("call-1")});
    AdvanceUntil([] { return false; }, 180);
    EXPECT_FALSE(run_done_);
    EXPECT_EQ(Count("idle for"), ends_before);

    // The last call finishes: a minute later the session ends for idleness.
    Append(source.transcript_path, {ToolComplete("call-2")});
    const auto last_result = clock_.SteadyNow();
    ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 120));
    EXPECT_TRUE(recorder->Outcome().ended_idle);
    EXPECT_EQ(Count("copilot transcript idle for >1m; ending session (idle_timeout)"), ends_before + 1);
    EXPECT_GE(clock_.SteadyNow() - last_result, std::chrono::seconds(60));
    EXPECT_LE(clock_.SteadyNow() - last_result, std::chrono::seconds(65));
  }
}

TEST_F(CopilotRecorderTest, ASubagentTranscriptIsNeverEndedForIdleness) {
  const RecordingSource source = CliSource("s-sub", std::string("agent-1"));
  std::vector<std::string> lines = TurnWithToolCalls();
  lines.push_back(ToolComplete("call-1"));
  lines.push_back(ToolComplete("call-2"));
  Append(source.transcript_path, lines);
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  AdvanceUntil([] { return false; }, 300);
  EXPECT_FALSE(run_done_);
  EXPECT_FALSE(Logged("idle for"));
}

}  // namespace
}  // namespace drav
