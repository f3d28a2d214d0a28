// The agent-run event pump against a loopback HTTP server: events are posted
// in queue order with the bearer, refused ones are dropped, server errors
// are retried on the growing delay until the fifteenth answer, and a 401
// hands the rejected token back without counting.

#include "daemon/hub/agent_run_event_pump.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <deque>
#include <mutex>

#include "core/http/curl_transport.h"
#include "tests/support/captured_log.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Hands out "tok-<n>", moving on to the next n when a token is given back.
class RotatingTestCredentials final : public ICredentialSource {
 public:
  asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    co_return CredentialState{.bearer = "tok-" + std::to_string(generation), .status = AuthStatus::kOk};
  }
  asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected, CancelToken) override {
    rejected_tokens.push_back(rejected.value_or(""));
    ++generation;
    co_return CredentialState{.bearer = "tok-" + std::to_string(generation), .status = AuthStatus::kOk};
  }
  int generation = 0;
  std::vector<std::string> rejected_tokens;
};

// Signed out: the same token, refused or not.
class StuckTestCredentials final : public ICredentialSource {
 public:
  asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    co_return CredentialState{.bearer = "stale", .status = AuthStatus::kOk};
  }
  asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string>, CancelToken) override {
    co_return CredentialState{.bearer = "stale", .status = AuthStatus::kOk};
  }
};

// Runs `io` until `done` holds; fails the test after a minute.
template <class Done>
void RunUntil(asio::io_context& io, Done done) {
  ASSERT_TRUE(testing_support::WaitUntil(io, done, 60s));
}

TEST(AgentRunEventPumpTest, PostsInOrderDropsRefusalsAndRetriesServerErrors) {
  std::mutex mutex;
  std::deque<int> statuses;
  statuses.push_back(400);
  for (int i = 0; i < 15; ++i) statuses.push_back(503);
  for (int status : {401, 401, 200}) statuses.push_back(status);
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    std::lock_guard lock(mutex);
    testing::TestResponse response;
    if (!statuses.empty()) {
      response.status = statuses.front();
      statuses.pop_front();
    }
    return response;
  });

  asio::io_context io;
  testing_support::CapturedLog log;
  testing_support::FakeTime clock;
  auto credentials = MakeShared<RotatingTestCredentials>();
  AgentRunEventQueue queue;
  queue.Enqueue("a1", AgentRunHeartbeat{.session_id = "s1"});
  queue.Enqueue("a2", AgentRunStopped{.reason = "user", .exit_code = 0, .daemon_instance_id = "i"});
  queue.Enqueue("a3", AgentRunHeartbeat{.session_id = "s3"});
  AgentRunEventPump pump(queue, server.Url("/") + "//",
                         HttpClient("events", std::make_shared<CurlTransport>(io, TransportOptions{})), credentials,
                         clock, Logger("pump"));
  CancelSource stop;
  asio::co_spawn(io, pump.RunAsync(stop.Token()), testing_support::FailTestOnException{"pump"});
  ASSERT_TRUE(testing_support::WaitUntil(
      io, [&] { return server.requests().size() >= 19 && queue.Count() == 0; }, 60s));
  stop.Cancel();
  testing_support::RunLoopFor(io, 100ms);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 19u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/agent-runs/a1/events");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-0");
  EXPECT_EQ(boost::json::parse(requests[0].body),
            boost::json::parse(R"({"event_type":"AgentRunHeartbeat","data":{"session_id":"s1"}})"));
  EXPECT_EQ(requests[1].target, "/api/agent-runs/a2/events");
  EXPECT_EQ(requests[16].target, "/api/agent-runs/a3/events");
  EXPECT_EQ(requests[18].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(credentials->rejected_tokens, (std::vector<std::string>{"tok-0", "tok-1"}));
  EXPECT_TRUE(log.Contains("Server refused AgentRunHeartbeat for agent a1 with status 400, dropping event"));
  EXPECT_TRUE(log.Contains("Server answered AgentRunStopped for agent a2 with status 503 15 times, dropping event"));

  // The waits between attempts: the second event's 14, then the third's two.
  std::vector<std::chrono::milliseconds> expected;
  for (int s : {1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30, 30, 1, 2}) expected.push_back(std::chrono::seconds(s));
  ASSERT_GE(clock.waits.size(), expected.size());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(clock.waits.begin(), clock.waits.begin() + expected.size()),
            expected);
}

// A 401 for a token that the source cannot replace counts like any other
// server answer: the event is dropped at the fifteenth and the next one is
// posted, instead of the queue stalling behind it for good.
TEST(AgentRunEventPumpTest, ASignedOutSourceCountsRefusedTokens) {
  std::mutex mutex;
  int answered = 0;
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    std::lock_guard lock(mutex);
    testing::TestResponse response;
    response.status = ++answered <= 15 ? 401 : 200;
    return response;
  });
  asio::io_context io;
  testing_support::CapturedLog log;
  testing_support::FakeTime clock;
  AgentRunEventQueue queue;
  queue.Enqueue("a1", AgentRunHeartbeat{.session_id = "s1"});
  queue.Enqueue("a2", AgentRunHeartbeat{.session_id = "s2"});
  AgentRunEventPump pump(queue, server.Url("/"),
                         HttpClient("events", std::make_shared<CurlTransport>(io, TransportOptions{})),
                         MakeShared<StuckTestCredentials>(), clock, Logger("pump"));
  CancelSource stop;
  asio::co_spawn(io, pump.RunAsync(stop.Token()), testing_support::FailTestOnException{"pump"});
  RunUntil(io, [&] { return server.requests().size() >= 16; });
  stop.Cancel();
  testing_support::RunLoopFor(io, 100ms);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests[14].target, "/api/agent-runs/a1/events");
  EXPECT_EQ(requests[15].target, "/api/agent-runs/a2/events");
  EXPECT_TRUE(log.Contains("Server answered AgentRunHeartbeat for agent a1 with status 401 15 times, dropping event"));
}

// An idle pump waits on the queue, not on the clock; completing the queue
// ends it once the last event is handled, and disposal refuses later posts.
TEST(AgentRunEventPumpTest, WaitsOnTheQueueAndEndsWhenItIsCompleted) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) { return testing::TestResponse{}; });
  asio::io_context io;
  testing_support::FakeTime clock;
  AgentRunEventQueue queue;
  AgentRunEventPump pump(queue, server.Url("/"),
                         HttpClient("events", std::make_shared<CurlTransport>(io, TransportOptions{})),
                         MakeShared<NoCredentials>(), clock, Logger("pump"));
  bool ended = false;
  asio::co_spawn(io, pump.RunAsync({}), [&](std::exception_ptr) { ended = true; });
  testing_support::RunLoopFor(io, 50ms);
  EXPECT_TRUE(clock.waits.empty()) << "an empty queue is not polled";
  EXPECT_FALSE(ended);

  queue.Enqueue("a1", AgentRunHeartbeat{.session_id = "s1"});
  RunUntil(io, [&] { return server.requests().size() == 1; });
  bool stopped_seen = false;
  asio::co_spawn(io, pump.WaitStoppedAsync(), [&](std::exception_ptr) { stopped_seen = true; });
  queue.Enqueue("a2", AgentRunHeartbeat{.session_id = "s2"});
  queue.Complete();
  queue.Enqueue("a3", AgentRunHeartbeat{.session_id = "s3"});  // after the end: dropped
  RunUntil(io, [&] { return ended && stopped_seen; });
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/api/agent-runs/a2/events");
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_TRUE(clock.waits.empty());

  pump.Dispose();
  Result<void> direct = testing::RunOn(io, pump.PostDirectAsync("a4", AgentRunHeartbeat{.session_id = "s4"}));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().IsCancelled());
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace drav
