#include "recording/input_log_stamper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "transcripts/claude/claude_transcript_events.h"

namespace drav {
namespace {

const json::Guid kDispatch = *json::Guid::Parse("6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");

std::string UserRow(const std::string& text) {
  return R"({"type":"user","uuid":"1b000000-0000-4000-8000-00000000001b","message":{"content":")" + text + R"("}})";
}
const std::string kAssistantRow = R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})";
const std::string kToolResultRow =
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})";

class InputLogStamperTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    logs_ = std::make_unique<InputLogs>(root_.string(), clock_, Logger("InputLog"));
    log_ = logs_->Open("sess-1");
    stamper_.emplace(log_, ClaudeTranscriptEvents::Instance(), "sess-1");
  }
  void TearDown() override {
    stamper_.reset();
    log_.reset();
    logs_.reset();
    ScratchDirTest::TearDown();
  }
  void Typed(const InputAttribution& from, const std::string& text) { log_->MarkWritten(log_->AppendPending(from, text)); }

  testing_support::ManualClock clock_;
  std::unique_ptr<InputLogs> logs_;
  std::shared_ptr<InputLog> log_;
  std::optional<InputLogStamper> stamper_;
};

// Person rows take the typed texts' attributions in order; rows the person
// did not write are neither stamped nor matched against a waiting text.
TEST_F(InputLogStamperTest, PersonRowsCarryTheirTextsAttributionAndOtherRowsNothing) {
  Typed(InputAttribution{kDispatch, "agent-1", false}, "Rename the helper");
  Typed(InputAttribution{std::nullopt, std::nullopt, true}, "Now add a test");

  EXPECT_EQ(stamper_->Stamp(0, kAssistantRow), std::nullopt);
  EXPECT_EQ(stamper_->Stamp(1, kToolResultRow), std::nullopt);
  EXPECT_EQ(stamper_->Stamp(2, UserRow("Rename the helper")),
            (LineStamp{.line_number = 2, .dispatch_id = kDispatch, .agent_id = "agent-1", .is_local = false}));
  EXPECT_EQ(stamper_->Stamp(3, kAssistantRow), std::nullopt);
  EXPECT_EQ(stamper_->Stamp(4, UserRow("Now add a test")),
            (LineStamp{.line_number = 4, .dispatch_id = std::nullopt, .agent_id = std::nullopt, .is_local = true}));
  EXPECT_EQ(log_->SuspendedReason(), std::nullopt);

  // A row read again (the same batch resent) keeps its stamp until the
  // server took it; after that it is not compared any more.
  EXPECT_EQ(stamper_->Stamp(2, UserRow("Rename the helper"))->dispatch_id, kDispatch);
  stamper_->Acknowledge(4);
  EXPECT_EQ(stamper_->Stamp(2, UserRow("Rename the helper")), std::nullopt);
  EXPECT_EQ(stamper_->Stamp(4, UserRow("Now add a test")), std::nullopt);
}

// A person row typed somewhere else than through the daemon leaves the
// correspondence in doubt: the log suspends and stamps nothing more.
TEST_F(InputLogStamperTest, ARowNobodyTypedHereSuspendsTheLog) {
  Typed(InputAttribution{kDispatch, "agent-1", false}, "Rename the helper");
  EXPECT_EQ(stamper_->Stamp(1, UserRow("typed in another terminal")), std::nullopt);
  EXPECT_EQ(log_->SuspendedReason(), "a person-authored row is not the next message");
  EXPECT_EQ(stamper_->Stamp(2, UserRow("Rename the helper")), std::nullopt);
}

}  // namespace
}  // namespace drav
