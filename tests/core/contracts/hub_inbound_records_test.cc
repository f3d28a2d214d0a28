// The records the server sends on the hub, read from what our hub client
// received from the loopback test server.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/signalr/hub_connection.h"
#include "core/signalr/hub_url.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using test_server::InvocationAnswer;

class HubInboundRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    signalr::HubConnectionOptions options;
    options.url = signalr::HubEndpoint(server_.base_url() + "/", test_server::kHubPath);
    hub_ = std::make_unique<signalr::HubConnection>(loop_.executor(), std::move(options));
    hub_->On("RequestStatusReport2", 1, [this](signalr::HubArguments args) {
      std::lock_guard lock(mutex_);
      requests_.push_back(args.at(0));
    });
    auto started = loop_.Run([&]() -> boost::asio::awaitable<bool> {
      auto result = co_await hub_->StartAsync();
      co_return static_cast<bool>(result);
    });
    ASSERT_TRUE(started);
  }
  void TearDown() override {
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await hub_->StopAsync(); });
    loop_.Do([&] { hub_.reset(); });
  }

  // The raw result of an invocation; empty when it failed.
  std::string Invoke(const std::string& method) {
    return loop_.Run([&]() -> boost::asio::awaitable<std::string> {
      auto result = co_await hub_->InvokeAsync(method, {});
      co_return result ? *result : std::string();
    });
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  test_server::TestHubServer server_;
  testing_support::LoopThread loop_;
  std::unique_ptr<signalr::HubConnection> hub_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(HubInboundRecordsTest, AnswersReadIgnoringTheLetterCaseOfNames) {
  auto answer = [](std::string result) {
    return [result](const signalr::HubMessage&) { return std::optional(InvocationAnswer{result, {}}); };
  };
  server_.AnswerInvocations("SendTranscriptBatchAcked", answer(R"({"Next_Line_Number":15,"Extra":[1,{"a":null}]})"));
  server_.AnswerInvocations("IngestCapabilities", answer(R"({"CANONICAL_FORMAT":1})"));
  server_.AnswerInvocations("SendCanonicalBatch", answer(R"({"next_line_number":20,"Unsupported":true})"));
  server_.AnswerInvocations("DaemonUpdateCapabilities", answer(R"({"Applied":true})"));
  server_.AnswerInvocations("DaemonUpdateCapabilitiesNull", answer("null"));

  const auto options = json::HubOptions();
  EXPECT_EQ(json::Read<TranscriptBatchAck>(Invoke("SendTranscriptBatchAcked"), options).value(),
            TranscriptBatchAck{.next_line_number = 15});
  EXPECT_TRUE(TakesCanonicalBatches(json::Read<CanonicalCapabilities>(Invoke("IngestCapabilities"), options).value()));
  EXPECT_EQ(json::Read<CanonicalSendResult>(Invoke("SendCanonicalBatch"), options).value(),
            (CanonicalSendResult{.next_line_number = 20, .unsupported = true}));
  using Response = std::optional<DaemonCapabilitiesUpdateResponse>;
  EXPECT_EQ(json::Read<Response>(Invoke("DaemonUpdateCapabilities"), options).value(),
            DaemonCapabilitiesUpdateResponse{.applied = true});
  EXPECT_EQ(json::Read<Response>(Invoke("DaemonUpdateCapabilitiesNull"), options).value(), std::nullopt);

  server_.InvokeClient("RequestStatusReport2", {R"({"Nonce":"n-1"})"});
  server_.InvokeClient("RequestStatusReport2", {"{}"});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Requests().size() == 2; }, testing_support::kHubTestDeadline));
  EXPECT_EQ(json::Read<StatusReportRequest>(Requests()[0], options).value().nonce, "n-1");
  EXPECT_EQ(json::Read<StatusReportRequest>(Requests()[1], options).value().nonce, std::nullopt);
}

TEST_F(HubInboundRecordsTest, ABadRecordIsRefusedWithItsPathAndTheConnectionGoesOn) {
  // The first answer is malformed, the next one is not.
  auto answers = std::make_shared<std::atomic<int>>(0);
  server_.AnswerInvocations("SendTranscriptBatchAcked", [answers](const signalr::HubMessage&) {
    const bool first = answers->fetch_add(1) == 0;
    return std::optional(
        InvocationAnswer{first ? R"({"next_line_number":"15"})" : R"({"next_line_number":16})", {}});
  });
  server_.AnswerInvocations("IngestCapabilities", [](const signalr::HubMessage&) {
    return std::optional(InvocationAnswer{R"({"canonical_format":1.5})", {}});
  });

  const auto options = json::HubOptions();
  auto bad_ack = json::Read<TranscriptBatchAck>(Invoke("SendTranscriptBatchAcked"), options);
  ASSERT_FALSE(bad_ack);
  EXPECT_EQ(bad_ack.error().subject, "$.next_line_number");
  EXPECT_NE(bad_ack.error().message.find("Path: $.next_line_number | LineNumber: 0 | BytePositionInLine:"),
            std::string::npos)
      << bad_ack.error().message;
  auto bad_caps = json::Read<CanonicalCapabilities>(Invoke("IngestCapabilities"), options);
  ASSERT_FALSE(bad_caps);
  EXPECT_EQ(bad_caps.error().subject, "$.canonical_format");

  server_.InvokeClient("RequestStatusReport2", {"null"});
  server_.InvokeClient("RequestStatusReport2", {R"({"nonce":"after"})"});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Requests().size() == 2; }, testing_support::kHubTestDeadline));
  // A null request is a value that does not read: it gets no report.
  EXPECT_FALSE(json::Read<StatusReportRequest>(Requests()[0], options));
  EXPECT_EQ(json::Read<StatusReportRequest>(Requests()[1], options).value().nonce, "after");

  // The connection still carries the next answer.
  EXPECT_EQ(json::Read<TranscriptBatchAck>(Invoke("SendTranscriptBatchAcked"), options).value().next_line_number, 16);
  EXPECT_EQ(hub_->state(), signalr::HubConnectionState::kConnected);
}

}  // namespace
}  // namespace drav
