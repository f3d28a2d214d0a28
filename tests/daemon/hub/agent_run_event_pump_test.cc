// The agent-run event pump against a loopback HTTP server: events are posted
// with the bearer, several agents' at once and each agent's in queue order;
// refused ones are dropped, server errors and cut connections are retried on
// the growing delay (server errors until the fifteenth answer), and a 401
// hands the rejected token back without counting.

#include "daemon/hub/agent_run_event_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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

// Answers each agent's posts from that agent's own list of statuses (200
// once it is used up; 0 drops the connection unanswered): the pump posts
// several agents' events at once, so only an agent's own posts come in a
// known order.
class PerAgentServer {
 public:
  explicit PerAgentServer(std::map<std::string, std::deque<int>> statuses)
      : statuses_(std::move(statuses)), server_([this](const testing::ReceivedRequest& request) {
          std::lock_guard lock(mutex_);
          testing::TestResponse response;
          std::deque<int>& next = statuses_[AgentOf(request.target)];
          if (!next.empty()) {
            response.status = next.front();
            response.drop_connection = next.front() == 0;
            next.pop_front();
          }
          return response;
        }) {}

  static std::string AgentOf(std::string_view target) {
    constexpr std::string_view kPrefix = "/api/agent-runs/";
    target.remove_prefix(kPrefix.size());
    return std::string(target.substr(0, target.find('/')));
  }
  // The requests for `agent`, in the order they came.
  std::vector<testing::ReceivedRequest> RequestsOf(std::string_view agent) const {
    std::vector<testing::ReceivedRequest> out;
    for (testing::ReceivedRequest& request : server_.requests()) {
      if (AgentOf(request.target) == agent) out.push_back(std::move(request));
    }
    return out;
  }
  testing::HttpTestServer& server() { return server_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<int>> statuses_;
  testing::HttpTestServer server_;
};

std::string SessionOf(const testing::ReceivedRequest& request) {
  return std::string(boost::json::parse(request.body).at("data").at("session_id").as_string());
}

TEST(AgentRunEventPumpTest, PostsWithTheBearerDropsRefusalsAndRetriesServerErrors) {
  std::deque<int> unavailable(15, 503);
  PerAgentServer server({{"a1", {400}}, {"a2", unavailable}, {"a3", {401, 401, 200}}});

  asio::io_context io;
  testing_support::CapturedLog log;
  testing_support::FakeTime clock;
  auto credentials = MakeShared<RotatingTestCredentials>();
  AgentRunEventQueue queue;
  queue.Enqueue("a1", AgentRunHeartbeat{.session_id = "s1"});
  queue.Enqueue("a2", AgentRunStopped{.reason = "user", .exit_code = 0, .daemon_instance_id = "i"});
  queue.Enqueue("a3", AgentRunHeartbeat{.session_id = "s3"});
  AgentRunEventPump pump(queue, server.server().Url("/") + "//",
                         HttpClient("events", std::make_shared<CurlTransport>(io, TransportOptions{})), credentials,
                         clock, Logger("pump"));
  CancelSource stop;
  asio::co_spawn(io, pump.RunAsync(stop.Token()), testing_support::FailTestOnException{"pump"});
  const std::string exhausted = "Server answered AgentRunStopped for agent a2 with status 503 15 times, dropping event";
  RunUntil(io, [&] { return server.server().requests().size() >= 19 && log.Contains(exhausted); });
  stop.Cancel();
  testing_support::RunLoopFor(io, 100ms);

  ASSERT_EQ(server.server().requests().size(), 19u);
  const auto first = server.RequestsOf("a1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "POST");
  EXPECT_EQ(first[0].target, "/api/agent-runs/a1/events");
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer tok-0");
  EXPECT_EQ(boost::json::parse(first[0].body),
            boost::json::parse(R"({"event_type":"AgentRunHeartbeat","data":{"session_id":"s1"}})"));
  EXPECT_EQ(server.RequestsOf("a2").size(), 15u);
  const auto third = server.RequestsOf("a3");
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[2].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(credentials->rejected_tokens, (std::vector<std::string>{"tok-0", "tok-1"}));
  EXPECT_TRUE(log.Contains("Server refused AgentRunHeartbeat for agent a1 with status 400, dropping event"));

  // The waits between attempts, the second event's 14 and the third's two,
  // interleaved as both are retried at once.
  std::vector<std::chrono::milliseconds> expected;
  for (int s : {1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30, 30, 1, 2}) expected.push_back(std::chrono::seconds(s));
  std::vector<std::chrono::milliseconds> waits = clock.waits;
  std::sort(expected.begin(), expected.end());
  std::sort(waits.begin(), waits.end());
  EXPECT_EQ(waits, expected);
}

// A 401 for a token that the source cannot replace counts like any other
// server answer: the event is dropped at the fifteenth and the agent's next
// one is posted, instead of the queue stalling behind it for good.
TEST(AgentRunEventPumpTest, ASignedOutSourceCountsRefusedTokens) {
  PerAgentServer server({{"a1", std::deque<int>(15, 401)}});
  asio::io_context io;
  testing_support::CapturedLog log;
  testing_support::FakeTime clock;
  AgentRunEventQueue queue;
  queue.Enqueue("a1", AgentRunHeartbeat{.session_id = "s1"});
  queue.Enqueue("a1", AgentRunHeartbeat{.session_id = "s2"});
  AgentRunEventPump pump(queue, server.server().Url("/"),
                         HttpClient("events", std::make_shared<CurlTransport>(io, TransportOptions{})),
                         MakeShared<StuckTestCredentials>(), clock, Logger("pump"));
  CancelSource stop;
  asio::co_spawn(io, pump.RunAsync(stop.Token()), testing_support::FailTestOnException{"pump"});
  RunUntil(io, [&] { return server.server().requests().size() >= 16; });
  stop.Cancel();
  testing_support::RunLoopFor(io, 100ms);
  const auto requests = server.RequestsOf("a1");
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(SessionOf(requests[14]), "s1");
  EXPECT_EQ(SessionOf(requests[15]), "s2");
  EXPECT_TRUE(log.Contains("Server answered AgentRunHeartbeat for agent a1 with status 401 15 times, dropping event"));
}

// Several agents' events are posted at once, but an agent's next event waits
// until its earlier one was answered: a post cut by a dropped connection is
// retried before anything after it of the same agent goes out, and every
// event of the queue reaches the server.
TEST(AgentRunEventPumpTest, KeepsEachAgentsOrderWhileOthersArePostedBeside) {
  PerAgentServer server({{"a1", {0, 503}}, {"a2", {0}}});
  asio::io_context io;
  testing_support::FakeTime clock;
  AgentRunEventQueue queue;
  const std::vector<std::pair<std::string, std::string>> events = {{"a1", "1"}, {"a2", "1"}, {"a3", "1"}, {"a1", "2"},
                                                                   {"a2", "2"}, {"a1", "3"}, {"a3", "2"}};
  for (const auto& [agent, session] : events) queue.Enqueue(agent, AgentRunHeartbeat{.session_id = session});
  AgentRunEventPump pump(queue, server.server().Url("/"),
                         HttpClient("events", std::make_shared<CurlTransport>(io, TransportOptions{})),
                         MakeShared<NoCredentials>(), clock, Logger("pump"));
  bool ended = false;
  asio::co_spawn(io, pump.RunAsync({}), [&](std::exception_ptr) { ended = true; });
  queue.Complete();
  RunUntil(io, [&] { return ended; });

  const std::map<std::string, std::vector<std::string>> expected = {
      {"a1", {"1", "1", "1", "2", "3"}}, {"a2", {"1", "1", "2"}}, {"a3", {"1", "2"}}};
  for (const auto& [agent, sessions] : expected) {
    std::vector<std::string> posted;
    for (const testing::ReceivedRequest& request : server.RequestsOf(agent)) posted.push_back(SessionOf(request));
    EXPECT_EQ(posted, sessions) << agent;
  }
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
