/*
 * Runs InvokeWithConnectionRetryAsync on a loop while the test thread waits for its result. The
 * fixture tests send a hub invocation to the test server, where a dropped connection leads to a
 * repeat and an error answer does not. The other two pass local lambdas for the invocation and the
 * readiness check, to count attempts and to cancel before the first one.
 */
#include "daemon/hub/connection_retry.h"

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/daemon/hub/hub_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using signalr::HubConnectionState;
using test_server::CountMessages;
using test_server::InvocationAnswer;
using test_server::ServerRecords;

class ConnectionRetryTest : public testing_support::HubConnectionTest {
 protected:
  // Starts EndAgentSession through the retry on the loop.
  std::future<Result<std::string>> StartEndSession(CancelToken cancel = {}) {
    // The coroutine may still be running when this function returns, so the callbacks refer to the
    // hub object and the fixture, not to locals; both must outlive the call.
    signalr::HubConnection& hub = connection_->hub();
    // Arguments and results are JSON text, so the string carries its own quotes, as does the
    // "ended" answer.
    auto invoke = [&hub]() { return hub.InvokeAsync("EndAgentSession", {"\"s-1\""}); };
    auto is_ready = [&hub] { return hub.state() == HubConnectionState::kConnected; };
    auto on_retry = [this](int attempt) { retries_.push_back(attempt); };
    return boost::asio::co_spawn(
        loop_.executor(),
        ConnectionRetry::InvokeWithConnectionRetryAsync<std::string>(invoke, is_ready, kConnectionRetryPollInterval,
                                                                     SystemClock(), on_retry, cancel),
        boost::asio::use_future);
  }

  static size_t Sent(const ServerRecords& records) {
    return CountMessages(records, signalr::MessageType::kInvocation, "EndAgentSession");
  }

  std::vector<int> retries_;  // written on the loop, read after the future
};

TEST_F(ConnectionRetryTest, RepeatsAnInvocationThatTheDropCancelled) {
  std::atomic<int> calls = 0;
  server_.AnswerInvocations("EndAgentSession", [&](const signalr::HubMessage&) -> std::optional<InvocationAnswer> {
    if (calls++ == 0) return std::nullopt;  // left unanswered until the drop
    return InvocationAnswer{.result = "\"ended\""};
  });
  Connect();
  std::future<Result<std::string>> ended = StartEndSession();
  // The drop has to hit an invocation in flight, so the test first waits until the server has
  // received it.
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return Sent(r) == 1; }, 10s));
  server_.DropConnections();
  ASSERT_EQ(ended.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  const Result<std::string> result = ended.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "\"ended\"");
  EXPECT_EQ(Sent(server_.Records()), 2u);
  // Attempts count from 1 and the first try is not reported, so two sends leave one entry.
  EXPECT_EQ(retries_, std::vector<int>{1});
}

TEST_F(ConnectionRetryTest, DoesNotRepeatAServerError) {
  server_.AnswerInvocations("EndAgentSession", [](const signalr::HubMessage&) -> std::optional<InvocationAnswer> {
    return InvocationAnswer{.error = "Session not found"};
  });
  Connect();
  std::future<Result<std::string>> ended = StartEndSession();
  ASSERT_EQ(ended.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  const Result<std::string> result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, signalr::HubReason::kServer);
  EXPECT_EQ(result.error().message, "Session not found");
  EXPECT_EQ(Sent(server_.Records()), 1u);
  EXPECT_TRUE(retries_.empty());
}

TEST(ConnectionRetryExtraTest, ExtraRetriesStopAtTheirLimit) {
  testing_support::LoopThread loop;
  const Error not_ready = Error::Make(signalr::HubReason::kServer, "ownership not ready");
  int calls = 0;
  std::vector<int> retries;
  const Result<std::string> result = loop.Run([&]() -> boost::asio::awaitable<Result<std::string>> {
    // The last two arguments also allow repeats for errors that the predicate accepts, at most 6
    // times. Readiness is constantly true, so there is one first try plus 6 repeats, 7 calls, and
    // the last error comes back unchanged.
    co_return co_await ConnectionRetry::InvokeWithConnectionRetryAsync<std::string>(
        [&]() -> boost::asio::awaitable<Result<std::string>> {
          ++calls;
          co_return not_ready;
        },
        [] { return true; }, 0ms, SystemClock(), [&](int attempt) { retries.push_back(attempt); },
        CancelToken(), [](const Error& e) { return e.message == "ownership not ready"; }, 6);
  });
  EXPECT_EQ(result.error(), not_ready);
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(retries, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(ConnectionRetryExtraTest, CancellingWhileWaitingForReadinessEndsTheCall) {
  testing_support::LoopThread loop;
  testing_support::ManualClock time;
  CancelSource cancel;
  bool invoked = false;
  std::future<Result<int>> call = boost::asio::co_spawn(
      loop.executor(),
      ConnectionRetry::InvokeWithConnectionRetryAsync<int>(
          [&]() -> boost::asio::awaitable<Result<int>> {
            invoked = true;
            co_return 1;
          },
          [] { return false; }, kConnectionRetryPollInterval, time, {}, cancel.Token()),
      boost::asio::use_future);
  // A waiter on the manual clock shows that the call has reached its readiness wait. Nothing
  // advances this clock, so only the cancellation can end the call.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return time.WaiterCount() == 1; }));
  // Cancels on the loop, where the waiting coroutine runs, not from the test thread.
  loop.Do([&] { cancel.Cancel(); });
  ASSERT_EQ(call.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  const Result<int> result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, signalr::HubReason::kCancelled);
  EXPECT_FALSE(invoked);
}

}  // namespace
}  // namespace drav
