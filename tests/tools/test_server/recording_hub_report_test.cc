// The test server's recording hub over a real hub connection: what it
// reports of a source's batches (gaps, lines sent twice, event ids that
// changed), and a batch it takes without answering, which counts in the
// report but not in what "WatcherConnect" answers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/signalr/hub_connection.h"
#include "core/signalr/hub_url.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using test_server::RecordingAnswer;
using test_server::RecordingReport;
using testing_support::LoopThread;

constexpr char kReportSession[] = "6f9619ff8b86d011b42d00c04fc964ff";

// A canonical batch of `lines`, each line with the event ids given.
std::string Batch(const std::vector<std::pair<int, std::vector<std::string>>>& lines) {
  std::string numbers;
  std::string events;
  for (const auto& [number, ids] : lines) {
    numbers += std::string(numbers.empty() ? "" : ",") + "{\"number\":" + std::to_string(number) + "}";
    for (const std::string& id : ids) {
      events += std::string(events.empty() ? "" : ",") + "{\"type\":\"message\",\"payload\":{},\"event_id\":\"" + id +
                "\",\"line\":" + std::to_string(number) + ",\"timestamp\":\"2026-03-02T10:00:00+00:00\"}";
    }
  }
  return std::string("{\"format\":1,\"session_id\":\"") + kReportSession + "\",\"vendor\":\"claude\",\"lines\":[" +
         numbers + "],\"events\":[" + events + "]}";
}

class RecordingHubReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    signalr::HubConnectionOptions options;
    options.url = signalr::HubEndpoint(server_.base_url() + "/", test_server::kHubPath);
    hub_ = std::make_unique<signalr::HubConnection>(
        loop_.executor(), std::move(options), MakeShared<testing_support::FixedAccessToken>("tok-1"), SystemClock());
    ASSERT_TRUE(loop_.Run([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await hub_->StartAsync(); }));
  }
  void TearDown() override {
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await hub_->StopAsync(); });
    loop_.Do([&] { hub_.reset(); });
  }

  Result<std::string> Invoke(std::string method, signalr::HubArguments arguments) {
    return loop_.Run([&]() -> boost::asio::awaitable<Result<std::string>> {
      co_return co_await hub_->InvokeAsync(method, arguments);
    });
  }
  // Sends an invocation whose answer nobody waits for.
  void InvokeUnawaited(std::string method, signalr::HubArguments arguments) {
    loop_.Do([&] {
      boost::asio::co_spawn(
          loop_.executor(),
          [](signalr::HubConnection& hub, std::string m, signalr::HubArguments a) -> boost::asio::awaitable<void> {
            (void)co_await hub.InvokeAsync(std::move(m), std::move(a));
          }(*hub_, std::move(method), std::move(arguments)),
          [](std::exception_ptr) {});
    });
  }
  std::string Connect() {
    Result<std::string> answer = Invoke("WatcherConnect", {std::string("\"") + kReportSession + "\"", "null"});
    return answer ? *answer : "failed: " + answer.error().message;
  }

  test_server::TestHubServer server_;
  test_server::TestRecordingHub hub_state_{server_};
  LoopThread loop_;
  std::unique_ptr<signalr::HubConnection> hub_;
};

TEST_F(RecordingHubReportTest, GapsLinesSentTwiceAndChangedEventIdsAreReported) {
  ASSERT_TRUE(Invoke("SendCanonicalBatch", {Batch({{0, {"e0"}}, {1, {"e1a", "e1b"}}})}));
  // Line 1 again with another id, line 2 skipped.
  ASSERT_TRUE(Invoke("SendCanonicalBatch", {Batch({{1, {"e1a", "e1x"}}, {3, {"e3"}}})}));
  EXPECT_EQ(hub_state_.Report(kReportSession),
            (RecordingReport{.gaps = {2}, .duplicates = {1}, .changed_event_ids = {1}}));
  // The first ids stand.
  EXPECT_EQ(hub_state_.EventIds(kReportSession)[1], (std::vector<std::string>{"e1a", "e1b"}));
  EXPECT_EQ(hub_state_.BatchLog(),
            (std::vector<std::string>{std::string("Recording ") + kReportSession + " canonical lines 0..1, 3 events",
                                      std::string("Recording ") + kReportSession + " canonical lines 1..3, 3 events"}));
  EXPECT_EQ(Connect(), "2");
  // A line the daemon numbers itself, far above the transcript's own: the
  // numbers between the two are no gaps.
  ASSERT_TRUE(Invoke("SendCanonicalBatch", {Batch({{1500000000, {"m0"}}})}));
  EXPECT_EQ(hub_state_.Report(kReportSession).gaps, std::vector<int32_t>{2});
}

TEST_F(RecordingHubReportTest, ABatchTakenWithoutAnAnswerCountsInTheReportOnly) {
  ASSERT_TRUE(Invoke("SendCanonicalBatch", {Batch({{0, {"e0"}}, {1, {"e1"}}})}));
  hub_state_.ScriptCanonicalBatches({RecordingAnswer::kStoreNoAnswer});
  InvokeUnawaited("SendCanonicalBatch", {Batch({{2, {"e2"}}})});
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub_state_.BatchLog().size() == 2; }));
  EXPECT_EQ(Connect(), "2");
  EXPECT_FALSE(hub_state_.Lines(kReportSession).contains(2));
  // Sent again, with the same id: a duplicate, not a change.
  ASSERT_TRUE(Invoke("SendCanonicalBatch", {Batch({{2, {"e2"}}})}));
  EXPECT_EQ(Connect(), "3");
  EXPECT_EQ(hub_state_.Report(kReportSession), (RecordingReport{.gaps = {}, .duplicates = {2}, .changed_event_ids = {}}));
}

}  // namespace
}  // namespace drav
