/*
 * Drives the permission handlers through a real control socket, with an in-memory prompt store
 * behind them. An answer travels as a resolve frame over the socket to PermissionIpc, which
 * settles the prompt in the store and sends back an acknowledgement. A subscriber's connection
 * stays open instead and receives what the store writes to its queue. Server, handlers and test
 * coroutines share one io_context, so the store needs no lock, and nothing moves unless a test
 * runs that loop.
 */
#include "daemon/control/permission_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_control_server.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/control_server_harness.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

PermissionPendingDto Prompt(std::string id) {
  PermissionPendingDto prompt;
  prompt.request_id = std::move(id);
  prompt.agent_id = "a1";
  prompt.vendor = "claude";
  return prompt;
}

// Pending prompts keyed by id; each settles once and every subscriber hears
// of it.
struct PendingPrompts final : IPermissionPrompts {
  struct Settlement {
    std::string request_id;
    PermissionDecision decision;
    std::string outcome;
    std::string source;
  };
  std::map<std::string, PermissionPendingDto> pending;
  std::vector<Settlement> settled;
  std::map<uint64_t, std::shared_ptr<PermissionStreamQueue>> subscribers;
  uint64_t last_id = 0;
  int unsubscribed = 0;

  void Register(PermissionPendingDto prompt) {
    // Subscribers get their copy before the prompt is moved into the map; the other order would
    // send them a moved-from prompt.
    for (auto& [id, queue] : subscribers) queue->TryWrite(prompt);
    pending[prompt.request_id] = std::move(prompt);
  }
  // Erasing the entry is what claims the prompt: a second answer for the same id finds nothing,
  // returns false, records no settlement and notifies nobody.
  bool TrySettle(std::string_view request_id, PermissionDecision decision, std::string outcome,
                 std::string source) override {
    // The map compares std::string keys only, so the view has to become a string for the lookup.
    auto it = pending.find(std::string(request_id));
    if (it == pending.end()) return false;
    pending.erase(it);
    settled.push_back({std::string(request_id), std::move(decision), outcome, source});
    for (auto& [id, queue] : subscribers) {
      queue->TryWrite(PermissionResolvedDto{std::string(request_id), std::string(outcome), std::string(source)});
    }
    return true;
  }
  // Pending prompts are queued before the subscriber joins the map, and nothing suspends in
  // between. A prompt registered earlier arrives through this loop, a later one through Register,
  // and none arrives by both ways.
  PermissionSubscriber Subscribe(asio::any_io_executor executor) override {
    PermissionSubscriber subscriber{++last_id, PermissionSubscriber::NewQueue(std::move(executor))};
    for (const auto& [id, prompt] : pending) subscriber.items->TryWrite(prompt);
    subscribers[subscriber.id] = subscriber.items;
    return subscriber;
  }
  void Unsubscribe(uint64_t id) override {
    if (auto it = subscribers.find(id); it != subscribers.end()) {
      // The queue is shared with the holder of the PermissionSubscriber, so it is completed
      // explicitly; dropping the map's reference alone would not tell a reader that no more items
      // come.
      it->second->Complete();
      subscribers.erase(it);
    }
    // Counts calls, including those for an unknown id, so a test can notice a handler that
    // unsubscribes twice.
    ++unsubscribed;
  }
};


// Wires PermissionIpc into a control server that listens in the scratch directory. Subscribing
// takes the raw-frame route, while resolving takes the text route and receives the payload as a
// string.
class PermissionIpcTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ControlRoutes routes;
    routes.Add(FrameType::kPermissionSubscribe,
               [this](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                 return ipc_.HandleSubscribeAsync(std::move(connection), std::move(token));
               });
    routes.AddText(FrameType::kPermissionResolve,
                   [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                     return ipc_.HandleResolveAsync(std::move(text), std::move(connection), std::move(token));
                   });
    server_.Start((root_ / "box.sock").string(), std::move(routes));
  }

  void TearDown() override {
    // The server stops while the directory holding its socket still exists; the base class tears
    // down afterwards.
    server_.Stop();
    ScratchDirTest::TearDown();
  }

  // The acknowledgement of one answer sent through the socket.
  PermissionAckDto Answer(std::string text) {
    auto replies = testing_support::AwaitInTest(
        io_, testing_support::ControlExchangeOnce(server_.Path(), LocalFrame::Text(FrameType::kPermissionResolve, std::move(text))));
    EXPECT_TRUE(replies && replies->size() == 1u);
    // A fatal assertion can't be used in a function that returns a value, so failures are recorded
    // with EXPECT and a default acknowledgement is returned rather than dereferencing an empty
    // result.
    if (!replies || replies->size() != 1u) return {};
    EXPECT_EQ((*replies)[0].type, FrameType::kPermissionAck);
    auto ack = ReadControlMessage<PermissionAckDto>((*replies)[0].text);
    EXPECT_TRUE(ack && *ack) << (*replies)[0].text;
    return ack && *ack ? **ack : PermissionAckDto{};
  }

  // Declaration order matters here: the server is built on io_ and the handlers on prompts_, so
  // both must be constructed earlier and destroyed later than their users.
  asio::io_context io_;
  testing_support::ControlServerHarness server_{io_};
  PendingPrompts prompts_;
  PermissionIpc ipc_{prompts_, Logger("drav.Permissions.PermissionIpc")};
};

TEST_F(PermissionIpcTest, RefusedAnswersSettleNothing) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  prompts_.Register(Prompt(id));
  struct Case {
    const char* label;
    std::string text;
    std::string_view error;
  };
  // Three kinds of refusal are told apart. Text that isn't one valid JSON document, or has a field
  // of the wrong type, is malformed. Readable JSON with a missing or unknown value is invalid; the
  // camelCase row falls here because its id goes unrecognised. A well-formed answer whose id
  // matches no prompt is not pending: ids are compared character by character, so the upper-case
  // and hyphenated spellings of the registered id both miss.
  const Case cases[] = {
      {"empty", "", PermissionWire::kMalformed},
      {"two documents", "{}{}", PermissionWire::kMalformed},
      {"decision a number", R"({"request_id":")" + id + R"(","decision":1})", PermissionWire::kMalformed},
      {"trailing comma", R"({"request_id":")" + id + R"(","decision":"allow",})", PermissionWire::kMalformed},
      {"null document", "null", PermissionWire::kInvalid},
      {"no id", R"({"decision":"allow"})", PermissionWire::kInvalid},
      {"empty id", R"({"request_id":"","decision":"allow"})", PermissionWire::kInvalid},
      {"capital decision", R"({"request_id":")" + id + R"(","decision":"Allow"})", PermissionWire::kInvalid},
      {"camelCase names", R"({"requestId":")" + id + R"(","decision":"allow"})", PermissionWire::kInvalid},
      {"upper-case id", R"({"request_id":"0123456789ABCDEF0123456789ABCDEF","decision":"allow"})",
       PermissionWire::kNotPending},
      {"hyphenated id", R"({"request_id":"01234567-89ab-cdef-0123-456789abcdef","decision":"deny"})",
       PermissionWire::kNotPending},
  };
  for (const Case& c : cases) {
    const PermissionAckDto ack = Answer(c.text);
    EXPECT_FALSE(ack.ok) << c.label;
    EXPECT_EQ(ack.error.value_or(""), c.error) << c.label;
  }
  // The registered prompt is still pending in every case, so an answer accepted by mistake would
  // show up here.
  EXPECT_TRUE(prompts_.settled.empty());
}

TEST_F(PermissionIpcTest, DecisionsSettleOnceWithTheirWords) {
  for (const char* id : {"a", "b", "c"}) prompts_.Register(Prompt(id));
  // Capturing has to begin before the late answer below, whose lost claim is checked in the log.
  testing_support::CapturedLog log;
  EXPECT_TRUE(Answer(R"({"request_id":"a","decision":"allow","apply_permissions":[{"type":"toolAlwaysAllow"}],)"
                     R"("updated_input":{"x":1}})")
                  .ok);
  EXPECT_TRUE(Answer(R"({"request_id":"b","decision":"deny"})").ok);
  // A withdraw carries nothing along, whatever was sent with it.
  EXPECT_TRUE(Answer(R"({"request_id":"c","decision":"withdraw","updated_input":{"x":1}})").ok);
  // Prompt a was settled by the first answer, so this deny must neither succeed nor replace the
  // recorded allow; the count of three settlements below confirms the latter.
  const PermissionAckDto late = Answer(R"({"request_id":"a","decision":"deny"})");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error.value_or(""), PermissionWire::kNotPending);
  EXPECT_TRUE(log.Contains("Permission resolve for a lost the claim"));

  ASSERT_EQ(prompts_.settled.size(), 3u);
  const auto& allow = prompts_.settled[0];
  EXPECT_EQ(allow.decision.behavior, "allow");
  EXPECT_EQ(allow.outcome, "allow");
  EXPECT_EQ(allow.source, "app");
  ASSERT_TRUE(allow.decision.apply_permissions && allow.decision.updated_input);
  // Both attachments are compared as text, so they have to come through as the same JSON the
  // client sent.
  EXPECT_EQ(allow.decision.apply_permissions->text(), R"([{"type":"toolAlwaysAllow"}])");
  EXPECT_EQ(allow.decision.updated_input->text(), R"({"x":1})");
  EXPECT_EQ(allow.decision.message, std::nullopt);
  EXPECT_EQ(prompts_.settled[1].outcome, "deny");
  EXPECT_EQ(prompts_.settled[1].decision.behavior, "deny");
  // A withdraw is recorded under words of its own: the outcome is "withdrawn" and the source
  // "tool_settled" rather than "app", while the decision equals a plain deny without the
  // updated_input that was sent.
  EXPECT_EQ(prompts_.settled[2].outcome, "withdrawn");
  EXPECT_EQ(prompts_.settled[2].source, "tool_settled");
  EXPECT_EQ(prompts_.settled[2].decision, PermissionSettlements::PlainDeny());
}

// A subscriber first hears of both pending prompts, then of a new one and
// of a settlement made on another connection; what it sends is dropped; its
// hang-up removes it.
TEST_F(PermissionIpcTest, SubscriberHearsPendingThenLaterItemsUntilItHangsUp) {
  prompts_.Register(Prompt("p1"));
  prompts_.Register(Prompt("p2"));
  // The closure is a temporary, yet the coroutine may use its captured this: AwaitInTest runs the
  // coroutine to its end within the same full expression, before the closure is destroyed.
  auto heard = testing_support::AwaitInTest(io_, [this]() -> asio::awaitable<std::vector<LocalFrame>> {
    std::vector<LocalFrame> frames;
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(stream_protocol::endpoint(server_.Path()), asio::use_awaitable);
    (void)co_await FrameIo::Write(socket, LocalFrame::Text(FrameType::kPermissionSubscribe, ""));
    // Reads one frame and keeps it only if one arrived. A failed read or a closed stream adds
    // nothing, which the size check after the coroutine reports.
    const auto next = [&socket, &frames]() -> asio::awaitable<void> {
      auto frame = co_await FrameIo::Read(socket);
      if (frame && *frame) frames.push_back(std::move(**frame));
    };
    // Reading both pending prompts first proves that the subscription is in place, so p3 must
    // reach this client through Register and not as part of the initial batch.
    co_await next();
    co_await next();
    (void)co_await FrameIo::Write(socket, LocalFrame::Text(FrameType::kHello, "ignored"));
    prompts_.Register(Prompt("p3"));
    co_await next();
    auto ack = co_await testing_support::ControlExchangeOnce(server_.Path(), LocalFrame::Text(FrameType::kPermissionResolve,
                                                                    R"({"request_id":"p2","decision":"deny"})"));
    EXPECT_EQ(ack.size(), 1u);
    co_await next();
    socket.close();
    co_return frames;
  }());
  ASSERT_TRUE(heard);
  // The four frames are p1 and p2 in either order, then p3, then the settlement of p2. The hello
  // sent in between produced no frame.
  ASSERT_EQ(heard->size(), 4u);
  std::vector<std::string> first;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*heard)[i].type, FrameType::kPermissionPending);
    auto pending = ReadControlMessage<PermissionPendingDto>((*heard)[i].text);
    ASSERT_TRUE(pending && *pending) << (*heard)[i].text;
    first.push_back((*pending)->request_id);
  }
  // Sorting keeps the test from depending on the order in which pending prompts are delivered.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ((*heard)[2].type, FrameType::kPermissionPending);
  EXPECT_EQ(ReadControlMessage<PermissionPendingDto>((*heard)[2].text).value(), Prompt("p3"));
  EXPECT_EQ((*heard)[3].type, FrameType::kPermissionResolved);
  EXPECT_EQ((*heard)[3].text, R"({"request_id":"p2","outcome":"deny","source":"app"})");

  // Closing the client socket only starts the removal. The server has to notice the hang-up on the
  // loop, so the loop keeps running until Unsubscribe has been called or four seconds have passed.
  testing_support::WaitUntil(
      io_, [&] { return prompts_.unsubscribed != 0; }, std::chrono::seconds(4));
  EXPECT_EQ(prompts_.unsubscribed, 1);
  EXPECT_TRUE(prompts_.subscribers.empty());
}

}  // namespace
}  // namespace drav
