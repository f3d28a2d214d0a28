// The hub client against the loopback test server, over real sockets.

// The test binaries have no library for tools/: this file compiles the
// test server into drav_tools_tests (other test files include its header).
#include "tools/test_server/test_hub_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/json/element_access.h"
#include "core/signalr/hub_connection.h"
#include "core/signalr/hub_url.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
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
  std::optional<Error> closed_reason;
  std::optional<Error> reconnecting_reason;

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

// The Beast transport, with each socket it opens wrapped by `wrap`.
class WrappingTransport final : public HubTransport {
 public:
  using Wrap = std::function<std::unique_ptr<HubSocket>(std::unique_ptr<HubSocket>)>;
  explicit WrappingTransport(Wrap wrap) : wrap_(std::move(wrap)) {}
  boost::asio::awaitable<Result<HubHttpResponse>> PostAsync(std::string url, HubHeaders headers,
                                                            std::chrono::milliseconds timeout) override {
    return inner_->PostAsync(std::move(url), std::move(headers), timeout);
  }
  boost::asio::awaitable<Result<std::unique_ptr<HubSocket>>> OpenWebSocketAsync(
      std::string url, HubHeaders headers, std::chrono::milliseconds timeout) override {
    auto socket = co_await inner_->OpenWebSocketAsync(std::move(url), std::move(headers), timeout);
    if (!socket) co_return socket.error();
    co_return wrap_(std::move(*socket));
  }

 private:
  std::shared_ptr<HubTransport> inner_ = MakeBeastHubTransport();
  Wrap wrap_;
};

// A socket that hands every call to the one it wraps; tests override the
// calls they change.
class ForwardingSocket : public HubSocket {
 public:
  explicit ForwardingSocket(std::unique_ptr<HubSocket> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<WebSocketMessage>> ReadAsync() override { return inner_->ReadAsync(); }
  boost::asio::awaitable<Result<void>> WriteAsync(std::string text) override {
    return inner_->WriteAsync(std::move(text));
  }
  boost::asio::awaitable<void> CloseAsync(std::chrono::milliseconds timeout) override {
    return inner_->CloseAsync(timeout);
  }
  void Abort() override { inner_->Abort(); }

 protected:
  HubSocket& inner() { return *inner_; }

 private:
  std::unique_ptr<HubSocket> inner_;
};

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override {
    if (!hub_) return;
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await hub_->StopAsync(); });
    loop_.Do([&] { hub_.reset(); });
  }

  void MakeHub(HubConnectionOptions options = {}, const Clock& clock = SystemClock()) {
    options.url = HubEndpoint(server_.base_url() + "/", test_server::kHubPath);
    hub_ = std::make_unique<HubConnection>(loop_.executor(), std::move(options),
                                           MakeShared<testing_support::FixedAccessToken>("tok-1"), clock);
    hub_->OnClosed([this](const std::optional<Error>& reason) {
      {
        std::lock_guard lock(events_.mutex);
        events_.closed_reason = reason;
      }
      events_.Add("closed");
    });
    hub_->OnReconnecting([this](const std::optional<Error>& reason) {
      {
        std::lock_guard lock(events_.mutex);
        events_.reconnecting_reason = reason;
      }
      events_.Add("reconnecting");
    });
    hub_->OnReconnected([this](const std::string& id) { events_.Add("reconnected " + id); });
  }

  Result<void> Start() {
    auto started = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await hub_->StartAsync(); });
    if (!started) ADD_FAILURE() << "start failed: " << started.error().message;
    return started;
  }

  Result<std::string> Invoke(std::string method, HubArguments arguments) {
    return loop_.Run([&]() -> boost::asio::awaitable<Result<std::string>> {
      co_return co_await hub_->InvokeAsync(method, arguments);
    });
  }

  bool WaitForServer(const std::function<bool(const ServerRecords&)>& predicate) {
    return server_.WaitFor(predicate, testing_support::kHubTestDeadline);
  }

  testing_support::ManualClock clock_;  // first: it outlives the hub's tasks
  // Before the loop: the hub's tasks may still raise its events on the loop
  // thread while the hub and the loop go.
  EventLog events_;
  test_server::TestHubServer server_;
  LoopThread loop_;
  std::unique_ptr<HubConnection> hub_;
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
  auto sent =
      loop_.Run([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await hub_->SendAsync("Hello", {"1"}); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(
      WaitForServer([](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Hello") == 1; }));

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
  EXPECT_EQ(failed.error(), Error::Make(HubReason::kServer, text));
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
  EXPECT_EQ(late.error().code, HubReason::kInvalidOperation);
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
    const ServerRecords before = server_.Records();
    // The previous case's connection may still be listed as open.
    auto fresh = [&](const ServerRecords& r) {
      return std::find_if(r.open_connections.begin(), r.open_connections.end(), [&](const std::string& id) {
        return std::find(before.open_connections.begin(), before.open_connections.end(), id) ==
               before.open_connections.end();
      });
    };

    c.lose(server_);
    ASSERT_TRUE(events_.WaitFor("reconnecting"));
    std::string second_id;
    ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) {
      auto it = fresh(r);
      if (it == r.open_connections.end() || r.negotiations.size() != before.negotiations.size() + 1) return false;
      second_id = *it;
      return true;
    }));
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

  auto refused = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await hub_->StartAsync(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 401);
}

TEST_F(HubClientTest, KeepAlivePingsOnScheduleAndServerSilenceTimesOut) {
  testing_support::ManualClock& time = clock_;
  MakeHub({}, time);
  std::atomic<int> marks = 0;
  hub_->On("Mark", 0, [&](HubArguments) { ++marks; });
  ASSERT_TRUE(Start());
  auto pings = [](const ServerRecords& r) { return CountMessages(r, MessageType::kPing); };

  time.Advance(kDefaultKeepAliveInterval - 1ms);
  server_.InvokeClient("Mark", {});  // a round trip through the client's loop
  loop_.Do([] {});
  ASSERT_TRUE(WaitForServer([](const ServerRecords&) { return true; }));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return marks == 1; }));
  EXPECT_EQ(pings(server_.Records()), 0u);

  time.Advance(1ms);
  ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) { return pings(r) == 1; }));
  time.Advance(kDefaultKeepAliveInterval);
  ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) { return pings(r) == 2; }));

  // A pong still in flight may land after an advance; keep advancing until
  // the silence has lasted a whole server time-out.
  server_.conduct().SetAnswerPings(false);
  testing_support::WaitUntil(
      [&] {
        time.Advance(kDefaultServerTimeout);
        std::unique_lock lock(events_.mutex);
        return events_.changed.wait_for(lock, 200ms, [&] { return !events_.events.empty(); });
      },
      testing_support::kHubTestDeadline);
  ASSERT_TRUE(events_.WaitFor("closed"));
  ASSERT_TRUE(events_.closed_reason);
  EXPECT_EQ(events_.closed_reason->code, HubReason::kTimeout);
}

TEST_F(HubClientTest, PendingInvocationFailsTransientlyWhenTheConnectionDrops) {
  server_.AnswerInvocations("Never", [](const HubMessage&) { return std::optional<InvocationAnswer>(); });
  MakeHub();
  ASSERT_TRUE(Start());
  std::optional<Result<std::string>> outcome;
  auto future = std::async(std::launch::async, [&] { outcome = Invoke("Never", {}); });
  ASSERT_TRUE(
      WaitForServer([](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Never") == 1; }));
  server_.DropConnections();
  future.get();
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(IsTransientDisconnect(outcome->error()));
  ASSERT_TRUE(events_.WaitFor("closed"));
}

// Parameters, not lambda captures: they must live as long as the coroutine.
boost::asio::awaitable<void> SendAndForget(HubConnection& hub, std::string argument) {
  co_await hub.SendAsync("Bulk", {std::move(argument)});
}

// One megabyte of JSON string.
std::string MegabyteArgument() { return "\"" + std::string(1024 * 1024, 'x') + "\""; }

// Sends queued together share frames: every one still arrives, in order,
// whole, and each sender learns that its own message was written, the
// large one among them too.
TEST_F(HubClientTest, ABurstOfSendsArrivesInOrderAndEachSendCompletes) {
  MakeHub();
  ASSERT_TRUE(Start());
  constexpr int kSends = 300;
  auto completed = std::make_shared<std::atomic<int>>(0);
  auto argument = [](int i) {
    // Sizes around the frame bound, one far past it.
    const size_t size = i == 150 ? 200 * 1024 : static_cast<size_t>(i % 7) * 5000;
    return "\"" + std::to_string(i) + std::string(size, 'x') + "\"";
  };
  loop_.Do([&] {
    for (int i = 0; i < kSends; ++i) {
      Spawn(loop_.executor(), "burst send",
            [](HubConnection& hub, std::string argument,
               std::shared_ptr<std::atomic<int>> completed) -> boost::asio::awaitable<void> {
              if (co_await hub.SendAsync("Burst", {std::move(argument)})) ++*completed;
            }(*hub_, argument(i), completed));
    }
  });
  ASSERT_TRUE(WaitForServer([](const ServerRecords& r) {
    return CountMessages(r, MessageType::kInvocation, "Burst") == static_cast<size_t>(kSends);
  }));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return completed->load() == kSends; }));
  int next = 0;
  for (const auto& received : server_.Records().messages) {
    if (received.message.target != "Burst") continue;
    ASSERT_EQ(received.message.arguments, HubArguments{argument(next)});
    ++next;
  }
  EXPECT_EQ(next, kSends);
}

TEST_F(HubClientTest, StopEndsWhileTheServerStopsReadingButKeepsPinging) {
  MakeHub({.max_queued_write_bytes = 1024u * 1024 * 1024});
  ASSERT_TRUE(Start());
  server_.StopReadingWhilePinging();
  ASSERT_TRUE(WaitForServer([](const ServerRecords& r) { return r.reading_stopped; }));
  // More than the socket buffers of both ends hold: a write stays pending,
  // and a close handshake would queue behind it for good.
  loop_.Do([&] {
    for (int i = 0; i < 96; ++i) Spawn(loop_.executor(), "bulk send", SendAndForget(*hub_, MegabyteArgument()));
  });
  loop_.Run([&]() -> boost::asio::awaitable<void> { co_await hub_->StopAsync(); });
  ASSERT_TRUE(events_.WaitFor("closed"));
  loop_.Do([&] { EXPECT_EQ(hub_->state(), HubConnectionState::kDisconnected); });
}

TEST_F(HubClientTest, WritesPastTheQueueLimitEndTheConnection) {
  MakeHub({.max_queued_write_bytes = 8u * 1024 * 1024});
  ASSERT_TRUE(Start());
  server_.StopReadingWhilePinging();
  ASSERT_TRUE(WaitForServer([](const ServerRecords& r) { return r.reading_stopped; }));
  loop_.Do([&] {
    for (int i = 0; i < 16; ++i) Spawn(loop_.executor(), "bulk send", SendAndForget(*hub_, MegabyteArgument()));
  });
  ASSERT_TRUE(events_.WaitFor("closed"));
  ASSERT_TRUE(events_.closed_reason);
  EXPECT_EQ(events_.closed_reason->message, "The outgoing queue reached its limit of 8388608 bytes.");
}

TEST_F(HubClientTest, AFloodOfServerInvocationsEndsTheConnectionAtTheQueueLimit) {
  MakeHub({.max_queued_invocations = 16});
  auto gate = std::make_shared<Event>(loop_.executor());
  hub_->On("Hold", 0, [gate](HubArguments) -> boost::asio::awaitable<std::string> {
    co_await gate->Wait();
    co_return "null";
  });
  ASSERT_TRUE(Start());
  // One runs (and waits), sixteen wait in the queue, the next is one too many.
  for (int i = 0; i < 18; ++i) server_.InvokeClient("Hold", {});
  ASSERT_TRUE(events_.WaitFor("closed"));
  ASSERT_TRUE(events_.closed_reason);
  EXPECT_EQ(events_.closed_reason->message, "The incoming invocation queue reached its limit of 16 messages.");
  loop_.Do([&] { gate->Set(); });
}

// The server's close meets a local stop: one close handshake only (the
// WebSocket allows one at a time).
TEST_F(HubClientTest, AServerCloseMeetingAStopClosesTheSocketOnce) {
  struct Shared {
    explicit Shared(boost::asio::any_io_executor executor) : gate(std::move(executor)) {}
    Event gate;
    std::atomic<int> closes = 0;
  };
  class HeldCloseSocket final : public ForwardingSocket {
   public:
    HeldCloseSocket(std::unique_ptr<HubSocket> inner, std::shared_ptr<Shared> shared)
        : ForwardingSocket(std::move(inner)), shared_(std::move(shared)) {}
    boost::asio::awaitable<void> CloseAsync(std::chrono::milliseconds timeout) override {
      ++shared_->closes;
      co_await shared_->gate.Wait();
      co_await inner().CloseAsync(timeout);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  auto shared = std::make_shared<Shared>(loop_.executor());
  MakeHub({.transport = std::make_shared<WrappingTransport>([shared](std::unique_ptr<HubSocket> socket) {
             return std::make_unique<HeldCloseSocket>(std::move(socket), shared);
           })});
  ASSERT_TRUE(Start());
  server_.CloseConnections();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return shared->closes == 1; }));
  std::future<void> stopped = boost::asio::co_spawn(loop_.executor(), hub_->StopAsync(), boost::asio::use_future);
  loop_.Do([] {});  // the stop has run up to its first wait
  EXPECT_EQ(shared->closes, 1);
  loop_.Do([&] { shared->gate.Set(); });
  ASSERT_EQ(stopped.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  EXPECT_EQ(shared->closes, 1);
}

// An invocation whose message cannot be written answers with the write's own
// failure (its caller waits for the answer, not for the write), and the
// connection ends.
TEST_F(HubClientTest, AnInvocationWhoseWriteFailsAnswersWithTheWriteFailure) {
  // Writes the handshake, then fails every write.
  class FailingWriteSocket final : public ForwardingSocket {
   public:
    using ForwardingSocket::ForwardingSocket;
    boost::asio::awaitable<Result<void>> WriteAsync(std::string text) override {
      if (writes_++ == 0) co_return co_await inner().WriteAsync(std::move(text));
      co_return Error::Make(HubReason::kTransport, "The WebSocket write failed: Broken pipe");
    }

   private:
    int writes_ = 0;
  };

  MakeHub({.transport = std::make_shared<WrappingTransport>([](std::unique_ptr<HubSocket> socket) {
             return std::make_unique<FailingWriteSocket>(std::move(socket));
           })});
  ASSERT_TRUE(Start());
  Result<std::string> answer = Invoke("Echo", {"1"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The WebSocket write failed: Broken pipe");
  ASSERT_TRUE(events_.WaitFor("closed"));
}

// A message sent while no write is under way is on the socket before its
// sender first waits (no pass through the loop's queue in between); those
// sent in the same turn follow it in order, together in one write, and the
// socket never has two writes at once.
TEST_F(HubClientTest, ALoneMessageIsWrittenAtOnceAndWritesNeverOverlap) {
  struct Counts {
    int started = 0;
    int in_flight = 0;
    int most_in_flight = 0;
  };
  class CountingSocket final : public ForwardingSocket {
   public:
    CountingSocket(std::unique_ptr<HubSocket> inner, std::shared_ptr<Counts> counts)
        : ForwardingSocket(std::move(inner)), counts_(std::move(counts)) {}
    boost::asio::awaitable<Result<void>> WriteAsync(std::string text) override {
      ++counts_->started;
      counts_->most_in_flight = std::max(counts_->most_in_flight, ++counts_->in_flight);
      auto written = co_await inner().WriteAsync(std::move(text));
      --counts_->in_flight;
      co_return written;
    }

   private:
    std::shared_ptr<Counts> counts_;
  };

  auto counts = std::make_shared<Counts>();  // read on the loop only
  MakeHub({.transport = std::make_shared<WrappingTransport>([counts](std::unique_ptr<HubSocket> socket) {
             return std::make_unique<CountingSocket>(std::move(socket), counts);
           })});
  ASSERT_TRUE(Start());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The server may see the last message before the client's writer saw its
    // write complete: the next round starts once no write is under way.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      int in_flight = 0;
      loop_.Do([&] { in_flight = counts->in_flight; });
      return in_flight == 0;
    }));
    int before = 0;
    loop_.Do([&] {
      before = counts->started;
      for (int i = 0; i < 3; ++i) {
        Spawn(loop_.executor(), "send", SendAndForget(*hub_, "\"" + std::to_string(round * 3 + i) + "\""));
      }
      EXPECT_EQ(counts->started, before + 1);
    });
    ASSERT_TRUE(WaitForServer([&](const ServerRecords& r) {
      return CountMessages(r, MessageType::kInvocation, "Bulk") == static_cast<size_t>(3 * round + 3);
    }));
    loop_.Do([&] { EXPECT_EQ(counts->started, before + 2); });
  }
  HubArguments arrived;
  for (const auto& received : server_.Records().messages) {
    if (received.message.target == "Bulk") arrived.push_back(received.message.arguments.at(0));
  }
  EXPECT_EQ(arrived, (HubArguments{R"("0")", R"("1")", R"("2")", R"("3")", R"("4")", R"("5")"}));
  loop_.Do([&] { EXPECT_EQ(counts->most_in_flight, 1); });
}

// A caller resumes inside the reader that read its answer, once the reader
// is done with that message: one that then invokes again, and then drops
// the connection altogether, finds everything in one piece.
TEST_F(HubClientTest, ACallerResumedByItsAnswerMayInvokeAgainAndDropTheConnection) {
  MakeHub();
  ASSERT_TRUE(Start());
  server_.AnswerInvocations("Echo", [](const HubMessage& message) -> std::optional<InvocationAnswer> {
    return InvocationAnswer{.result = message.arguments.at(0)};
  });
  const std::string answers = loop_.Run([&]() -> boost::asio::awaitable<std::string> {
    auto first = co_await hub_->InvokeAsync("Echo", {"1"});
    auto second = co_await hub_->InvokeAsync("Echo", {"2"});
    hub_.reset();
    co_return (first ? *first : first.error().message) + " " + (second ? *second : second.error().message);
  });
  EXPECT_EQ(answers, "1 2");
  ASSERT_TRUE(WaitForServer([](const ServerRecords& r) { return r.open_connections.empty(); }));
}

// The invocations that callers resumed by one message's answers make leave
// together, in one socket write taken before the reader waits again; so does
// the lone one of a single resumed caller.
TEST_F(HubClientTest, InvocationsOfCallersResumedByOneMessageLeaveInOneWrite) {
  struct Counts {
    int writes = 0;                    // WriteNow and WriteAsync calls
    std::vector<int> writes_at_reads;  // `writes` as each read began
  };
  class CountingSocket final : public ForwardingSocket {
   public:
    CountingSocket(std::unique_ptr<HubSocket> inner, std::shared_ptr<Counts> counts)
        : ForwardingSocket(std::move(inner)), counts_(std::move(counts)) {}
    boost::asio::awaitable<Result<WebSocketMessage>> ReadAsync() override {
      counts_->writes_at_reads.push_back(counts_->writes);
      return inner().ReadAsync();
    }
    boost::asio::awaitable<Result<void>> WriteAsync(std::string text) override {
      ++counts_->writes;
      return inner().WriteAsync(std::move(text));
    }
    std::optional<Result<bool>> WriteNow(const std::string& text) override {
      auto taken = inner().WriteNow(text);
      if (taken) ++counts_->writes;
      return taken;
    }
    boost::asio::awaitable<Result<void>> WaitWrittenAsync() override { return inner().WaitWrittenAsync(); }

   private:
    std::shared_ptr<Counts> counts_;
  };

  auto counts = std::make_shared<Counts>();  // read on the loop only
  MakeHub({.transport = std::make_shared<WrappingTransport>([counts](std::unique_ptr<HubSocket> socket) {
             return std::make_unique<CountingSocket>(std::move(socket), counts);
           })});
  server_.AnswerInvocations("Hold", [](const HubMessage&) { return std::optional<InvocationAnswer>(); });
  ASSERT_TRUE(Start());
  std::atomic<size_t> finished = 0;  // callers whose echo was answered
  const auto hold_then_echo = [](HubConnection& hub, std::string argument,
                                 std::atomic<size_t>& done) -> boost::asio::awaitable<void> {
    (void)co_await hub.InvokeAsync("Hold", {});
    (void)co_await hub.InvokeAsync("Echo", {std::move(argument)});
    ++done;
  };
  size_t held = 0;
  size_t echoed = 0;
  for (const size_t callers : {size_t{4}, size_t{1}}) {
    SCOPED_TRACE(callers);
    loop_.Do([&] {
      for (size_t i = 0; i < callers; ++i) {
        Spawn(loop_.executor(), "caller", hold_then_echo(*hub_, std::to_string(i), finished));
      }
    });
    held += callers;
    ASSERT_TRUE(WaitForServer(
        [&](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Hold") == held; }));
    std::string answers;
    const ServerRecords records = server_.Records();
    for (size_t i = records.messages.size() - callers; i < records.messages.size(); ++i) {
      answers += R"({"type":3,"invocationId":")" + *records.messages[i].message.invocation_id + R"(","result":null})" +
                 std::string(1, kRecordSeparator);
    }
    // Every write of the callers' invocations has ended once the server saw
    // the last; the reader waits for the next message.
    size_t reads = 0;
    int writes = 0;
    loop_.Do([&] {
      reads = counts->writes_at_reads.size();
      writes = counts->writes;
    });
    server_.SendRawText(answers);
    echoed += callers;
    ASSERT_TRUE(WaitForServer(
        [&](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Echo") == echoed; }));
    loop_.Do([&] {
      EXPECT_EQ(counts->writes, writes + 1);
      ASSERT_GT(counts->writes_at_reads.size(), reads);
      EXPECT_EQ(counts->writes_at_reads[reads], writes + 1);  // written before the reader waited again
    });
    // The echoes' answers are read before the next round counts, so the
    // reader it counts from is the one that waits for that round's answers.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return finished == echoed; }));
  }
}

// A string cut in the middle of an emoji carries a lone surrogate escape:
// the argument stays as sent, reads as U+FFFD, and the connection stays.
TEST_F(HubClientTest, ALoneSurrogateReadsAsAReplacementCharacter) {
  MakeHub();
  std::vector<std::string> notes;
  hub_->On("Note", 1, [&](HubArguments args) { notes.push_back(args[0]); });
  ASSERT_TRUE(Start());
  test_server::SendRawRecord(server_, R"({"type":1,"target":"Note","arguments":["cut \ud83d"]})");
  test_server::SendRawRecord(server_, R"({"type":1,"target":"Note","arguments":["\ude00 and \ud83d\ude00"]})");
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    size_t count = 0;
    loop_.Do([&] { count = notes.size(); });
    return count == 2;
  }));
  loop_.Do([&] {
    EXPECT_EQ(notes[0], R"("cut \ud83d")");
    EXPECT_EQ(notes[1], R"("\ude00 and \ud83d\ude00")");
    const auto read = [](const std::string& argument) {
      auto element = json::ParseElement(argument, json::HubOptions());
      return element ? json::StringOf(*element).value_or("") : std::string("unreadable");
    };
    EXPECT_EQ(read(notes[0]), "cut \xEF\xBF\xBD");
    EXPECT_EQ(read(notes[1]), "\xEF\xBF\xBD and \xF0\x9F\x98\x80");
    EXPECT_EQ(hub_->state(), HubConnectionState::kConnected);
  });
  EXPECT_EQ(Invoke("Echo", {"1"}).value(), "null");
}

// Records are reassembled across messages, up to a bound: a record past it
// is skipped to its end instead of growing the buffer, its invocation is
// answered with an error, and the connection goes on. So is a record in one
// message over the WebSocket's own bound.
TEST_F(HubClientTest, ARecordSpansMessagesUpToItsBound) {
  MakeHub();
  std::vector<std::string> notes;
  hub_->On("Note", 1, [&](HubArguments args) { notes.push_back(args[0]); });
  ASSERT_TRUE(Start());
  const std::string separator(1, kRecordSeparator);
  server_.SendRawText(R"({"type":1,"target":"No)");
  server_.SendRawText(R"(te","arguments":["whole"]})" + separator + R"({"type":1,)");
  server_.SendRawText(R"("target":"Note","arguments":["next"]})" + separator);
  auto notes_reach = [&](size_t wanted) {
    return testing_support::WaitUntil([&] {
      size_t count = 0;
      loop_.Do([&] { count = notes.size(); });
      return count == wanted;
    });
  };
  ASSERT_TRUE(notes_reach(2));
  loop_.Do([&] { EXPECT_EQ(notes, (std::vector<std::string>{R"("whole")", R"("next")"})); });

  // Each message fits the WebSocket's bound; together they pass the record's.
  const std::string opening = R"({"type":1,"invocationId":"big-1","target":"Note","arguments":[")";
  server_.SendRawText(opening + std::string(kMaxHubRecordBytes / 2 - opening.size(), 'x'));
  server_.SendRawText(std::string(kMaxHubRecordBytes / 2 + 1, 'x'));
  server_.SendRawText(R"("]})" + separator + R"({"type":1,"target":"Note","arguments":["after"]})" + separator);
  // One message over the WebSocket's bound, then one that fits.
  const std::string single = R"({"type":1,"invocationId":"big-2","target":"Note","arguments":[")";
  server_.SendRawText(single + std::string(kMaxHubRecordBytes, 'y') + R"("]})" + separator);
  // The same two with their ids after the arguments, where members may come.
  const std::string id_last = R"({"type":1,"target":"Note","arguments":[")";
  server_.SendRawText(id_last + std::string(kMaxHubRecordBytes / 2, 'x'));
  server_.SendRawText(std::string(kMaxHubRecordBytes / 2 + 1, 'x') + R"("],"invocationId":"big-3"})" + separator);
  server_.SendRawText(id_last + std::string(kMaxHubRecordBytes, 'y') + R"("], "invocationId" : "big-4" })" + separator);
  server_.SendRawText(R"({"type":1,"target":"Note","arguments":["last"]})" + separator);
  ASSERT_TRUE(notes_reach(4));
  loop_.Do([&] {
    EXPECT_EQ(notes, (std::vector<std::string>{R"("whole")", R"("next")", R"("after")", R"("last")"}));
    EXPECT_EQ(hub_->state(), HubConnectionState::kConnected);
  });
  for (const char* id : {"big-1", "big-2", "big-3", "big-4"}) {
    SCOPED_TRACE(id);
    const std::optional<HubMessage> refused = test_server::WaitForCompletion(server_, id, std::chrono::seconds(20));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error, "The message exceeds the 16777216 bytes one message may take; it was dropped.");
  }
  std::lock_guard lock(events_.mutex);
  EXPECT_FALSE(events_.closed_reason);
}

}  // namespace
}  // namespace drav::signalr
