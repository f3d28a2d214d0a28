// The hub client against the loopback test server, over real sockets.

// The test binaries have no library for tools/: this file compiles the
// test server into drav_tools_tests (other test files include its header).
#include "tools/test_server/test_hub_server.h"

#include <gtest/gtest.h>

#include "core/signalr/hub_connection.h"
#include "core/signalr/hub_url.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav::signalr {
namespace {

using namespace std::chrono_literals;
using test_server::CountMessages;
using test_server::InvocationAnswer;
using test_server::ServerRecords;
using testing_support::LoopThread;

class RecordingPolicy : public RetryPolicy {
 public:
  explicit RecordingPolicy(size_t attempts) : attempts_(attempts) {}
  std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryContext& context) override {
    std::lock_guard lock(mutex_);
    contexts_.push_back(context);
    if (contexts_.size() > attempts_) return std::nullopt;
    return 0ms;
  }
  std::vector<RetryContext> contexts() {
    std::lock_guard lock(mutex_);
    return contexts_;
  }

 private:
  size_t attempts_;
  std::mutex mutex_;
  std::vector<RetryContext> contexts_;
};

// What the client's events reported, readable from the test thread.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::optional<HubError> closed_reason;
  std::optional<HubError> reconnecting_reason;

  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  bool WaitFor(std::string_view event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing_support::kHubTestDeadline,
                            [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
};

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override {
    if (!hub_) return;
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await hub_->StopAsync(); });
    loop_.Do([&] { hub_.reset(); });
  }

  void MakeHub(HubConnectionOptions options = {}) {
    options.url = HubEndpoint(server_.base_url() + "/", test_server::kHubPath);
    options.access_token_provider = []() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return std::string("tok-1");
    };
    hub_ = std::make_unique<HubConnection>(loop_.executor(), std::move(options));
    hub_->OnClosed([this](const std::optional<HubError>& reason) {
      {
        std::lock_guard lock(events_.mutex);
        events_.closed_reason = reason;
      }
      events_.Add("closed");
    });
    hub_->OnReconnecting([this](const std::optional<HubError>& reason) {
      {
        std::lock_guard lock(events_.mutex);
        events_.reconnecting_reason = reason;
      }
      events_.Add("reconnecting");
    });
    hub_->OnReconnected([this](const std::string& id) { events_.Add("reconnected " + id); });
  }

  HubResult<void> Start() {
    auto started =
        loop_.Run([&]() -> boost::asio::awaitable<HubResult<void>> { co_return co_await hub_->StartAsync(); });
    if (!started) ADD_FAILURE() << "start failed: " << started.error().message;
    return started;
  }

  HubResult<std::string> Invoke(std::string method, HubArguments arguments) {
    return loop_.Run([&]() -> boost::asio::awaitable<HubResult<std::string>> {
      co_return co_await hub_->InvokeAsync(method, arguments);
    });
  }

  bool WaitForServer(const std::function<bool(const ServerRecords&)>& predicate) {
    return server_.WaitFor(predicate, testing_support::kHubTestDeadline);
  }

  test_server::TestHubServer server_;
  LoopThread loop_;
  std::unique_ptr<HubConnection> hub_;
  EventLog events_;
};

TEST_F(HubClientTest, InvokesAndSendsWithTheBearerInHeadersOnly) {
  server_.AnswerInvocations("Echo", [](const HubMessage& m) { return InvocationAnswer{m.arguments.at(1), {}}; });
  MakeHub();
  ASSERT_TRUE(Start());
  EXPECT_EQ(hub_->state(), HubConnectionState::kConnected);

  auto echoed = Invoke("Echo", {R"("hi")", R"({"n":1.50,"s":"\u00e9"})"});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, R"({"n":1.50,"s":"\u00e9"})");
  EXPECT_EQ(Invoke("Unscripted", {}).value(), "null");
  auto sent = loop_.Run([&]() -> boost::asio::awaitable<HubResult<void>> {
    co_return co_await hub_->SendAsync("Hello", {"1"});
  });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(WaitForServer([](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Hello") == 1; }));

  ServerRecords records = server_.Records();
  EXPECT_FALSE(records.messages.back().message.invocation_id);
  ASSERT_EQ(records.negotiations.size(), 1u);
  ASSERT_EQ(records.upgrades.size(), 1u);
  EXPECT_EQ(records.negotiations[0].target, "/hubs/sessions/negotiate?negotiateVersion=1");
  for (const auto& request : {records.negotiations[0], records.upgrades[0]}) {
    EXPECT_EQ(request.authorization, "Bearer tok-1");
    EXPECT_EQ(request.target.find("tok-1"), std::string::npos);
  }
  EXPECT_TRUE(records.upgrades[0].target.starts_with("/hubs/sessions?id="));
}

TEST_F(HubClientTest, ServerErrorTextComesBackVerbatim) {
  const std::string text = "Boom: \"DAEMON_NAME_IN_USE\"\nsecond line \\ \u00e9";
  server_.AnswerInvocations("Fail", [&](const HubMessage&) { return InvocationAnswer{{}, text}; });
  MakeHub();
  ASSERT_TRUE(Start());
  auto failed = Invoke("Fail", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (HubError{HubErrorKind::kServer, text, {}}));
  EXPECT_FALSE(IsTransientDisconnect(failed.error()));
}

TEST_F(HubClientTest, ServerInvocationsReachHandlersAndGetClientResults) {
  MakeHub();
  std::vector<std::string> notified;
  hub_->On("Notify", 2, [&](HubArguments args) { notified.push_back(args[0] + args[1]); });
  hub_->On("Compute", 1, [](HubArguments args) -> boost::asio::awaitable<std::string> {
    co_return "{\"doubled\":" + std::to_string(2 * std::stoi(args[0])) + "}";
  });
  hub_->On("Explode", 0, [](HubArguments) -> boost::asio::awaitable<std::string> {
    throw std::runtime_error("handler broke");
    co_return "null";
  });
  ASSERT_TRUE(Start());

  server_.InvokeClient("Notify", {R"("a")", "[1]"});
  struct Case {
    const char* method;
    std::vector<std::string> arguments;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"Compute", {"21"}, R"({"doubled":42})", {}},
      {"Explode", {}, {}, "handler broke"},
      {"Compute", {"1", "2"}, {}, "Client didn't provide a result."},  // no handler takes two
      {"Missing", {}, {}, "Client didn't provide a result."},
  };
  for (const Case& c : cases) {
    std::string id = server_.InvokeClient(c.method, c.arguments, true);
    ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) {
      return std::any_of(r.messages.begin(), r.messages.end(),
                         [&](const auto& m) { return m.message.invocation_id == id; });
    })) << c.method;
    auto records = server_.Records();
    auto completion = std::find_if(records.messages.begin(), records.messages.end(),
                                   [&](const auto& m) { return m.message.invocation_id == id; });
    EXPECT_EQ(completion->message.type, MessageType::kCompletion);
    EXPECT_EQ(completion->message.result, c.result) << c.method;
    EXPECT_EQ(completion->message.error, c.error) << c.method;
  }
  loop_.Do([&] { EXPECT_EQ(notified, (std::vector<std::string>{R"("a"[1])"})); });
}

TEST_F(HubClientTest, CloseWithoutErrorEndsTheConnectionWithoutReconnecting) {
  auto policy = std::make_shared<RecordingPolicy>(5);
  MakeHub({.reconnect_policy = policy});
  ASSERT_TRUE(Start());
  server_.CloseConnections();
  ASSERT_TRUE(events_.WaitFor("closed"));
  EXPECT_FALSE(events_.closed_reason);
  EXPECT_TRUE(policy->contexts().empty());
  EXPECT_EQ(events_.events, std::vector<std::string>{"closed"});
  loop_.Do([&] { EXPECT_EQ(hub_->state(), HubConnectionState::kDisconnected); });
  auto late = Invoke("Echo", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HubErrorKind::kInvalidOperation);
}

TEST_F(HubClientTest, LostConnectionReconnectsThroughAFreshNegotiate) {
  struct Case {
    const char* name;
    std::function<void(test_server::TestHubServer&)> lose;
    std::optional<std::string> reason;  // none: any transport error
  };
  const Case cases[] = {
      {"drop", [](auto& server) { server.DropConnections(); }, std::nullopt},
      {"close with allowReconnect", [](auto& server) { server.CloseConnections("going away", true); }, "going away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<RecordingPolicy>(5);
    MakeHub({.reconnect_policy = policy});
    ASSERT_TRUE(Start());
    std::string first_id;
    loop_.Do([&] { first_id = hub_->connection_id(); });
    size_t negotiations = server_.Records().negotiations.size();

    c.lose(server_);
    ASSERT_TRUE(events_.WaitFor("reconnecting"));
    ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) { return r.open_connections.size() == 1 && r.negotiations.size() == negotiations + 1; }));
    std::string second_id = server_.Records().open_connections.front();
    ASSERT_TRUE(events_.WaitFor("reconnected " + second_id));
    EXPECT_NE(second_id, first_id);
    ASSERT_EQ(policy->contexts().size(), 1u);
    EXPECT_EQ(policy->contexts()[0].previous_retry_count, 0);
    ASSERT_TRUE(events_.reconnecting_reason);
    if (c.reason) EXPECT_EQ(events_.reconnecting_reason->message, *c.reason);
    EXPECT_EQ(Invoke("Echo", {"1"}).value(), "null");

    TearDown();
    events_.events.clear();
  }
}

TEST_F(HubClientTest, PolicyGivingUpClosesWithTheLastFailure) {
  auto policy = std::make_shared<RecordingPolicy>(2);
  MakeHub({.reconnect_policy = policy});
  ASSERT_TRUE(Start());
  server_.RefuseToken("tok-1");
  server_.DropConnections();
  ASSERT_TRUE(events_.WaitFor("closed"));
  auto contexts = policy->contexts();
  ASSERT_EQ(contexts.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(contexts[i].previous_retry_count, i);
  EXPECT_EQ(contexts[2].retry_reason->http_status, 401);
  ASSERT_TRUE(events_.closed_reason);
  EXPECT_EQ(events_.closed_reason->http_status, 401);

  auto refused =
      loop_.Run([&]() -> boost::asio::awaitable<HubResult<void>> { co_return co_await hub_->StartAsync(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 401);
}

TEST_F(HubClientTest, KeepAlivePingsOnScheduleAndServerSilenceTimesOut) {
  auto time = std::make_shared<ManualHubTime>();
  MakeHub({.time = time});
  std::atomic<int> marks = 0;
  hub_->On("Mark", 0, [&](HubArguments) { ++marks; });
  ASSERT_TRUE(Start());
  auto pings = [](const ServerRecords& r) { return CountMessages(r, MessageType::kPing); };

  time->Advance(kDefaultKeepAliveInterval - 1ms);
  server_.InvokeClient("Mark", {});  // a round trip through the client's loop
  loop_.Do([] {});
  ASSERT_TRUE(WaitForServer([](const ServerRecords&) { return true; }));
  for (auto deadline = std::chrono::steady_clock::now() + 5s; marks == 0 && std::chrono::steady_clock::now() < deadline;) {
    loop_.Do([] {});
  }
  ASSERT_EQ(marks, 1);
  EXPECT_EQ(pings(server_.Records()), 0u);

  time->Advance(1ms);
  ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) { return pings(r) == 1; }));
  time->Advance(kDefaultKeepAliveInterval);
  ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) { return pings(r) == 2; }));

  // A pong still in flight may land after an advance; keep advancing until
  // the silence has lasted a whole server time-out.
  server_.SetAnswerPings(false);
  auto deadline = std::chrono::steady_clock::now() + testing_support::kHubTestDeadline;
  for (bool closed = false; !closed && std::chrono::steady_clock::now() < deadline;) {
    time->Advance(kDefaultServerTimeout);
    std::unique_lock lock(events_.mutex);
    closed = events_.changed.wait_for(lock, 200ms, [&] { return !events_.events.empty(); });
  }
  ASSERT_TRUE(events_.WaitFor("closed"));
  ASSERT_TRUE(events_.closed_reason);
  EXPECT_EQ(events_.closed_reason->kind, HubErrorKind::kTimeout);
}

TEST_F(HubClientTest, PendingInvocationFailsTransientlyWhenTheConnectionDrops) {
  server_.AnswerInvocations("Never", [](const HubMessage&) { return std::optional<InvocationAnswer>(); });
  MakeHub();
  ASSERT_TRUE(Start());
  std::optional<HubResult<std::string>> outcome;
  auto future = std::async(std::launch::async, [&] { outcome = Invoke("Never", {}); });
  ASSERT_TRUE(WaitForServer([](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Never") == 1; }));
  server_.DropConnections();
  future.get();
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(IsTransientDisconnect(outcome->error()));
  ASSERT_TRUE(events_.WaitFor("closed"));
}

}  // namespace
}  // namespace drav::signalr
