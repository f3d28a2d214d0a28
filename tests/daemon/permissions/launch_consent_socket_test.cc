// The consent requests of the control socket over the real store, broker
// and gate: an approval interface on a real socket answers the gate's
// prompt and saves a rule that decides the next launch.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/launch_consent_ipc.h"
#include "daemon/control/local_control_server.h"
#include "daemon/permissions/launch_consent_gate.h"
#include "daemon/permissions/launch_consent_store.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/control_server_harness.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;


// Fixture that wires one store, one broker, a gate and the socket handlers together, so that a
// rule saved through the socket is the one the gate consults at the next launch. Server, broker
// and test coroutines share io_, so both ends of a conversation advance while a test waits on it.
class LaunchConsentSocketTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Store and decision log share this directory. The path is kept in a member so that a test can
    // open a second store on it and see what reached the disk.
    state_ = (root_ / "state").string();
    store_ = std::make_unique<LaunchConsentStore>(state_, Logger("drav.Permissions.LaunchConsentStore"),
                                                  SystemAtomicWriteCalls());
    log_ = std::make_unique<LaunchConsentDecisionLog>(state_, Logger("drav.Permissions.LaunchConsentDecisionLog"));
    gate_ = std::make_unique<LaunchConsentGate>(*store_, *log_, &broker_, SystemClock(),
                                                Logger("drav.Permissions.LaunchConsentGate"));
    ipc_ = std::make_unique<LaunchConsentIpc>(broker_, *store_, "box", "https://team.example.com",
                                              Logger("drav.Permissions.LaunchConsentIpc"));
    ControlRoutes routes;
    // The subscribe frame's content is ignored; the handler needs just the connection, which it
    // takes over to push prompts to. The lambdas capture the fixture, so it must outlive the
    // server.
    routes.Add(FrameType::kConsentSubscribeV2,
               [this](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                 return ipc_->HandleSubscribeAsync(std::move(connection), std::move(token));
               });
    routes.AddText(FrameType::kConsentResolveV2,
                   [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                     return ipc_->HandleResolveAsync(std::move(text), std::move(connection), std::move(token), true);
                   });
    routes.Add(FrameType::kConsentRulesGet,
               [this](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                 return ipc_->HandleRulesGetAsync(std::move(connection), std::move(token));
               });
    routes.AddText(FrameType::kConsentRulesPut,
                   [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                     return ipc_->HandleRulesPutAsync(std::move(text), std::move(connection), std::move(token));
                   });
    // The server starts last because the routes dereference ipc_, which must exist before the
    // first frame arrives.
    server_.Start((root_ / "box.sock").string(), std::move(routes));
  }

  void TearDown() override {
    // Stopped before the base class tears down, since the socket lies under root_ and the handlers
    // still use the members above.
    server_.Stop();
    ScratchDirTest::TearDown();
  }

  // Sends one frame and requires exactly one reply. On any other result it records a failure and
  // returns an empty string, which also fails the caller's comparison instead of reading a reply
  // that is not there.
  std::string Reply(FrameType type, std::string text) {
    auto replies = testing_support::AwaitInTest(
        io_, testing_support::ControlExchangeOnce(server_.Path(), LocalFrame::Text(type, std::move(text))));
    EXPECT_TRUE(replies && replies->size() == 1u);
    return replies && replies->size() == 1u ? (*replies)[0].text : std::string();
  }

  // Declared first and so destroyed last: the broker and the server are built on it.
  asio::io_context io_;
  std::string state_;
  LaunchConsentBroker broker_{io_.get_executor(), Logger("drav.Permissions.LaunchConsentBroker")};
  std::unique_ptr<LaunchConsentStore> store_;
  std::unique_ptr<LaunchConsentDecisionLog> log_;
  std::unique_ptr<LaunchConsentGate> gate_;
  std::unique_ptr<LaunchConsentIpc> ipc_;
  // Declared last and so destroyed first, before the objects its routes reach.
  testing_support::ControlServerHarness server_{io_};
};

TEST_F(LaunchConsentSocketTest, StoreLimitsAndRefusalsReachTheClient) {
  // The timeout is left out here and reads back as 5, the low end of the accepted range. A policy
  // file without the field loads as 45 instead.
  EXPECT_EQ(Reply(FrameType::kConsentRulesPut, R"({"default":"prompt","rules":[]})"),
            R"({"ok":true,"error":null,"rule_saved":null})");
  EXPECT_EQ(Reply(FrameType::kConsentRulesGet, ""), R"({"default":"prompt","prompt_timeout_seconds":5,"rules":[]})");
  // An empty kind is refused, unlike an absent one, and the refusal reaches the client word for
  // word with its apostrophes escaped. The js delimiter is needed because the expected text itself
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(Reply(FrameType::kConsentRulesPut,
                  R"({"default":"deny","prompt_timeout_seconds":1000,"rules":[{"action":"allow","kind":""}]})"),
            R"js({"ok":false,"error":"invalid rule kind \u0027\u0027 (agent|review|review-flow)","rule_saved":null})js");
  // The same body without the empty kind is accepted. Its timeout of 1000 is lowered to 300, as
  // the next read shows, and the fields the rule omits come back as null.
  EXPECT_EQ(Reply(FrameType::kConsentRulesPut,
                  R"({"default":"deny","prompt_timeout_seconds":1000,"rules":[{"action":"allow"}]})"),
            R"({"ok":true,"error":null,"rule_saved":null})");
  EXPECT_EQ(Reply(FrameType::kConsentRulesGet, ""),
            R"({"default":"deny","prompt_timeout_seconds":300,"rules":[)"
            R"({"action":"allow","requester":null,"kind":null,"repo":null,"vendor":null}]})");
  // A rule the store refuses, sent with an answer that finds no prompt.
  EXPECT_EQ(Reply(FrameType::kConsentResolveV2,
                  R"({"request_id":"a1","decision":"allow","prompt_id":"x","save_rule":{"action":"ask"}})"),
            R"({"ok":false,"error":"no pending consent request with that id","rule_saved":false})");
  // A fresh store reads the policy from disk. The single rule is the one put earlier, so the
  // failed answer added nothing.
  EXPECT_EQ(LaunchConsentStore(state_, Logger("drav.Permissions.LaunchConsentStore"), SystemAtomicWriteCalls())
                .Current()
                .rules.size(),
            1u);
}

// The gate asks; the subscribed interface answers with a rule; the rule
// decides the next launch of that requester without a prompt.
TEST_F(LaunchConsentSocketTest, PromptAnsweredOverTheSocketWithARuleForNextTime) {
  // With no rules and a prompt default the gate has to ask. 60 lies within 5 to 300, so it reaches
  // the prompt unchanged.
  ASSERT_TRUE(store_->TryReplace({LaunchConsentDefault::kPrompt, 60, {}}));
  const LaunchConsentRequest launch{"bob", "review", root_.string(), "codex", "Bob B.", false};
  // This coroutine plays the approval interface. The closure is a temporary, but it lives until
  // the end of the full expression, and AwaitInTest finishes within it, so the captures stay valid
  // across each suspension.
  auto decided = testing_support::AwaitInTest(io_, [this, launch]() -> asio::awaitable<LaunchConsentOutcome> {
    stream_protocol::socket ui(co_await asio::this_coro::executor);
    co_await ui.async_connect(stream_protocol::endpoint(server_.Path()), asio::use_awaitable);
    (void)co_await FrameIo::Write(ui, LocalFrame::Text(FrameType::kConsentSubscribeV2, ""));
    // Result and event are shared with the spawned coroutine, so an early co_return below leaves
    // it no dangling pointers.
    auto decision = std::make_shared<std::optional<Result<LaunchConsentOutcome>>>();
    auto decided = std::make_shared<Event>(co_await asio::this_coro::executor);
    // The decision has to run beside this coroutine, because it waits for the answer sent further
    // down; awaiting it here would block both. The inner lambda captures nothing and takes
    // parameters, which are kept in the coroutine frame after the closure itself is gone.
    asio::co_spawn(
        io_,
        [](LaunchConsentGate& gate, LaunchConsentRequest request,
           std::shared_ptr<std::optional<Result<LaunchConsentOutcome>>> into,
           std::shared_ptr<Event> done) -> asio::awaitable<void> {
          *into = co_await gate.DecideAsync("agent-7", std::move(request), {});
          // Set after the result is stored, so whoever wakes on the event finds a value.
          done->Set();
        }(*gate_, launch, decision, decided),
        testing_support::FailTestOnException{"consent decision"});
    auto frame = co_await FrameIo::Read(ui);
    EXPECT_TRUE(frame && *frame && (*frame)->type == FrameType::kConsentPending);
    // ASSERT macros contain a plain return, which a coroutine may not use, hence an EXPECT
    // followed by a co_return.
    if (!frame || !*frame) co_return LaunchConsentOutcome{};
    auto prompt = ReadControlMessage<ConsentPendingDto>((*frame)->text);
    EXPECT_TRUE(prompt && *prompt);
    if (!prompt || !*prompt) co_return LaunchConsentOutcome{};
    EXPECT_EQ((*prompt)->request_id, "agent-7");
    EXPECT_EQ((*prompt)->requester_display, "Bob B.");
    EXPECT_EQ((*prompt)->timeout_seconds, 60);
    const std::string answer = R"({"request_id":"agent-7","decision":"allow","prompt_id":")" +
                               (*prompt)->prompt_id.value_or("") +
                               R"(","save_rule":{"action":"allow","requester":"bob","repo":")" + root_.string() +
                               R"(/*"}})";
    // The answer goes through a separate exchange while ui stays connected as the subscriber.
    auto ack = co_await testing_support::ControlExchangeOnce(server_.Path(), LocalFrame::Text(FrameType::kConsentResolveV2, answer));
    EXPECT_EQ(ack.size(), 1u);
    if (!ack.empty()) EXPECT_EQ(ack[0].text, R"({"ok":true,"error":null,"rule_saved":true})");
    // The acknowledgement does not prove that the gate has resumed, so wait before reading the
    // decision.
    co_await decided->Wait();
    ui.close();
    // An error from the gate becomes an empty outcome, which the comparison below rejects.
    co_return decision->value() ? decision->value().value() : LaunchConsentOutcome{};
  }());
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided, (LaunchConsentOutcome{true, "prompt_user", "approved by daemon owner"}));
  EXPECT_EQ(broker_.PendingCount(), 0u);

  // Same requester and repo under another agent id. The store began without rules, so the saved
  // one has index 0 and is reported as rule[0].
  auto next = testing_support::AwaitInTest(io_, gate_->DecideAsync("agent-8", launch, {}));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, (LaunchConsentOutcome{true, "rule[0]", "allowed by daemon owner policy"}));
  // The server notices the closed socket only when its own coroutine runs, so the count is polled
  // for up to four seconds.
  testing_support::WaitUntil(
      io_, [&] { return broker_.SubscriberCount() == 0; }, std::chrono::seconds(4));
  EXPECT_EQ(broker_.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace drav
