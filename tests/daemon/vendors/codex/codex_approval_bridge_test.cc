/*
 * Checks how the bridge turns a Codex approval request into the JSON answer that goes back to
 * Codex. A request may be refused outright, settled by the hosted policy seam, or relayed as a
 * card to a person; scripted doubles play the last two and record what reached them. Three tests
 * use a fixture that spawns the bridge's coroutine on an io_context, runs the ready handlers and
 * compares the answer's text. Time-outs are driven by advancing a manual clock. The last test puts
 * the bridge behind a connection to a child process, where answers must also carry the right ids.
 */
#include "daemon/vendors/codex/codex_approval_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/event.h"
#include "core/json/codec.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json::JsonElement;
using testing_support::RunReadyHandlers;

// Bad JSON marks the test as failed but does not stop it: a default element takes its place, so
// the caller's later checks still run and report.
JsonElement BridgeJson(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonElement();
}

// Answers every card with `decision` or `failure`; with neither it holds the
// card until its tokens end the wait.
class ScriptedCardRelay final : public ICodexInteractionRelay {
 public:
  explicit ScriptedCardRelay(asio::any_io_executor executor) : never_(std::move(executor)) {}
  asio::awaitable<Result<AcpInteractionDecision>> RequestAcpInteractionAsync(AcpInteractionRequest request,
                                                                             CancelToken cancel,
                                                                             CancelToken timeout) override {
    // Recorded before an answer is chosen, so held and failed cards count in `requests` as well.
    requests.push_back(std::move(request));
    timeouts_seen.push_back(timeout.CanBeCancelled());
    // `failure` wins over `decision`, and `decision` wins over `queued`. The first two answer
    // every card alike, while `queued` is used up one entry per card.
    if (failure) co_return *failure;
    if (decision) co_return *decision;
    if (!queued.empty()) {
      AcpInteractionDecision next = queued.front();
      queued.pop_front();
      co_return next;
    }
    // Waits on `cancel` alone; `timeout` was merely noted in `timeouts_seen`. The card stays open
    // until that token fires, which is what lets a test look at the bridge while an answer is
    // outstanding.
    co_await never_.Wait(cancel);
    co_return Error::Cancelled();
  }
  std::optional<AcpInteractionDecision> decision;
  // Answers for the next cards, one each; past them cards are held.
  std::deque<AcpInteractionDecision> queued;
  std::optional<Error> failure;
  std::vector<AcpInteractionRequest> requests;
  std::vector<bool> timeouts_seen;

 private:
  // No code in this class sets the event, so a wait on it ends through the token.
  Event never_;
};

// Decides every request with `verdict` and keeps what it was asked.
class ScriptedHostedSeam final : public ICodexHostedPolicySeam {
 public:
  asio::awaitable<CodexHostedVerdict> EvaluateAsync(std::string method, JsonElement, CancelToken) override {
    evaluated.push_back(method);
    // Read at the moment of the question, so a test may change `verdict` after the bridge has been
    // built. The params are ignored.
    co_return verdict;
  }
  // Expected for a command whose card ended without approval, be it by rejection, silence or
  // failure. A decline by the policy itself leaves `declines` empty, and so does a grant that is
  // not given.
  void RecordUserDecline(const std::string& method, const JsonElement&) override { declines.push_back(method); }
  void ObserveFileChange(const std::string&, const JsonElement&) override {}
  void ObserveEnvelope(const AcpEventEnvelope&) override {}
  void NoteThreadStarted(const std::string&) override {}
  CodexHostedVerdict verdict = CodexHostedVerdict::kForward;
  std::vector<std::string> evaluated;
  std::vector<std::string> declines;
};

// `outcome` says whether the person approved, `option` which offered choice was picked. They are
// set independently so that a test can pair a rejecting outcome with an approving option.
AcpInteractionDecision CardAnswer(std::string outcome, std::optional<std::string> option) {
  AcpInteractionDecision decision;
  decision.outcome = std::move(outcome);
  decision.selected_option_id = std::move(option);
  return decision;
}

// Members are initialised in the order they are declared: the relay needs the executor of `io`,
// and the bridge needs the relay, the clock and the seam. Keep `bridge` last.
struct ApprovalBridgeFixture {
  asio::io_context io;
  testing_support::ManualClock clock;
  ScriptedCardRelay relay{io.get_executor()};
  ScriptedHostedSeam seam;
  CodexApprovalBridge bridge{relay, "agent-1", Logger("codex-approval-test"), 45s, clock, seam};

  // The answer, or none while it is still awaited.
  std::optional<std::string> Start(std::string method, std::optional<std::string_view> params, CancelToken cancel,
                                   std::optional<std::string>& out) {
    // Stays empty when the request has no params at all, which is a different input from an empty
    // JSON object.
    std::optional<JsonElement> element;
    if (params) element = BridgeJson(*params);
    // The completion handler writes through a reference, so `out` has to live until the answer
    // arrives. A caller that expects a wait keeps its own variable and looks at it again after
    // moving the clock or cancelling.
    asio::co_spawn(io, bridge.HandleAsync(std::move(method), std::move(element), cancel),
                   [&out](std::exception_ptr failure, Result<JsonElement> answer) {
                     // An exception leaves through the io_context run that called the handler, and
                     // so ends up in the test instead of being lost.
                     if (failure) std::rethrow_exception(failure);
                     // The prefix keeps an error result from matching any expected answer, since
                     // those are JSON objects.
                     out = answer ? std::string(answer->text()) : "failed " + answer.error().message;
                   });
    // With a scripted answer the whole exchange finishes in this pass. With a held card `out` is
    // still empty afterwards.
    RunReadyHandlers(io);
    return out;
  }
  // For requests that finish without moving the clock or cancelling. A held card fails here and
  // yields an empty string.
  std::string Handle(std::string method, std::optional<std::string_view> params) {
    std::optional<std::string> out;
    Start(std::move(method), params, {}, out);
    EXPECT_TRUE(out.has_value()) << "the answer is still awaited";
    return out.value_or("");
  }
};

// The command is wrapped in a shell call on purpose: the card is expected to show the inner `rm
// -rf x`, while `reason` turns up as its description.
constexpr std::string_view kCommandApproval =
    R"({"threadId":"th-1","itemId":"call-1","command":"/bin/zsh -lc 'rm -rf x'","cwd":"/repo","reason":"clean up"})";

// The rows follow the order in which a request can be settled: refused before the policy is asked,
// settled by the policy, then settled by a card. `evaluated` and `cards` show how far a request
// got, so a row fails if the right answer came from the wrong stage.
TEST(CodexApprovalBridgeTest, AnswersEachKindOfRequestAsCodexExpects) {
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> params;
    // Chosen to expose a wrong turn where the policy must not be asked. The rows without a
    // threadId use kAccept yet expect a refusal, and two grant rows use kDecline yet expect the
    // permissions to be given.
    CodexHostedVerdict verdict;
    // Empty where no card is expected. If one were relayed after all, the relay would hold it and
    // `Handle` would report a missing answer.
    std::optional<AcpInteractionDecision> decision;
    std::string answer;
    size_t cards;  // cards relayed
    std::vector<std::string> evaluated;
    std::vector<std::string> declines;
  };
  // Serves both as the method sent and as the entry expected in `evaluated` and `declines`, so the
  // name must reach the seam unchanged.
  const std::string command = "item/commandExecution/requestApproval";
  const std::string grant = "item/permissions/requestApproval";
  const std::string grant_params = R"({"threadId":"th-1","permissions":{"network":true}})";
  // Grants are recognised by the item type in the middle of the method.
  // `item/Permission/requestApproval` counts despite its capital and singular, so it skips the
  // policy and answers with permissions and a scope. `item/permissionsx/requestApproval` does not
  // count: it is put to the policy and gets a plain `decision`. For a grant, picking
  // `acceptForSession` gives the scope `session`, and `accept` gives `turn`.
  const std::vector<Case> cases = {
      {"user input is declined at once",
       "item/tool/requestUserInput",
       std::string(kCommandApproval),
       CodexHostedVerdict::kForward,
       std::nullopt,
       R"({"action":"decline"})",
       0,
       {},
       {}},
      {"elicitation is declined at once",
       "mcpServer/elicitation/request",
       std::nullopt,
       CodexHostedVerdict::kForward,
       std::nullopt,
       R"({"action":"decline"})",
       0,
       {},
       {}},
      {"another method is declined at once",
       "item/tool/call",
       std::string(kCommandApproval),
       CodexHostedVerdict::kForward,
       std::nullopt,
       R"({"decision":"decline"})",
       0,
       {},
       {}},
      {"a request without threadId is declined",
       command,
       R"({"command":"ls"})",
       CodexHostedVerdict::kAccept,
       std::nullopt,
       R"({"decision":"decline"})",
       0,
       {},
       {}},
      {"a grant without threadId is the empty grant",
       grant,
       R"({"permissions":{}})",
       CodexHostedVerdict::kAccept,
       std::nullopt,
       R"({"permissions":{},"scope":"turn"})",
       0,
       {},
       {}},
      {"the policy accepts",
       command,
       std::string(kCommandApproval),
       CodexHostedVerdict::kAccept,
       std::nullopt,
       R"({"decision":"accept"})",
       0,
       {command},
       {}},
      {"the policy declines",
       command,
       std::string(kCommandApproval),
       CodexHostedVerdict::kDecline,
       std::nullopt,
       R"({"decision":"decline"})",
       0,
       {command},
       {}},
      {"the person allows for the session",
       command,
       std::string(kCommandApproval),
       CodexHostedVerdict::kForward,
       CardAnswer("allow_once", "acceptForSession"),
       R"({"decision":"acceptForSession"})",
       1,
       {command},
       {}},
      {"an outcome that does not approve declines whatever the option",
       command,
       std::string(kCommandApproval),
       CodexHostedVerdict::kForward,
       CardAnswer("reject_once", "accept"),
       R"({"decision":"decline"})",
       1,
       {command},
       {command}},
      {"an unknown option declines",
       command,
       std::string(kCommandApproval),
       CodexHostedVerdict::kForward,
       CardAnswer("allow", "yes"),
       R"({"decision":"decline"})",
       1,
       {command},
       {command}},
      {"a grant is never put to the policy",
       grant,
       grant_params,
       CodexHostedVerdict::kDecline,
       CardAnswer("allow_always", "acceptForSession"),
       R"({"permissions":{"network":true},"scope":"session"})",
       1,
       {},
       {}},
      {"a grant accepted once holds for the turn",
       "item/Permission/requestApproval",
       grant_params,
       CodexHostedVerdict::kDecline,
       CardAnswer("allow", "accept"),
       R"({"permissions":{"network":true},"scope":"turn"})",
       1,
       {},
       {}},
      {"a grant without permissions is empty even when approved",
       grant,
       R"({"threadId":"th-1"})",
       CodexHostedVerdict::kForward,
       CardAnswer("allow", "accept"),
       R"({"permissions":{},"scope":"turn"})",
       1,
       {},
       {}},
      {"an item type with a further letter is no grant",
       "item/permissionsx/requestApproval",
       R"({"threadId":"th-1"})",
       CodexHostedVerdict::kForward,
       CardAnswer("allow", "accept"),
       R"({"decision":"accept"})",
       1,
       {"item/permissionsx/requestApproval"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so the recorded cards, evaluations and declines start out empty.
    ApprovalBridgeFixture f;
    f.seam.verdict = c.verdict;
    f.relay.decision = c.decision;
    EXPECT_EQ(f.Handle(c.method, c.params), c.answer);
    EXPECT_EQ(f.relay.requests.size(), c.cards);
    EXPECT_EQ(f.seam.evaluated, c.evaluated);
    EXPECT_EQ(f.seam.declines, c.declines);
    // The count of open cards must fall back to zero however the request ended, also for rows that
    // never opened one.
    EXPECT_EQ(f.bridge.OpenApprovalCards(), 0);
  }
}

TEST(CodexApprovalBridgeTest, RelaysOneCardWithTheAgentThreadAndOptions) {
  ApprovalBridgeFixture f;
  f.relay.decision = CardAnswer("allow", "accept");
  EXPECT_EQ(f.Handle("item/commandExecution/requestApproval", kCommandApproval), R"({"decision":"accept"})");
  // Has to stop the test on failure, because the next line indexes the first card.
  ASSERT_EQ(f.relay.requests.size(), 1u);
  const AcpInteractionRequest& card = f.relay.requests[0];
  EXPECT_EQ(card.agent_id, "agent-1");
  EXPECT_EQ(card.acp_session_id, "th-1");
  EXPECT_EQ(card.kind, "permission");
  EXPECT_EQ(card.tool_name, "Bash");
  ASSERT_TRUE(card.tool_input);
  // Compared as text, so the order of the members matters too. The shell wrapper is gone and
  // `reason` has become `description`.
  EXPECT_EQ(card.tool_input->text(), R"({"command":"rm -rf x","cwd":"/repo","description":"clean up"})");
  EXPECT_EQ(card.tool_call_id, "call-1");
  EXPECT_EQ(card.prompt, std::nullopt);
  EXPECT_FALSE(card.is_multi_select);
  ASSERT_TRUE(card.options);
  // The first member of each option is the id the bridge accepts back as the selection, the last
  // is the kind of outcome it stands for. An id outside this list, such as `yes` in the table
  // above, is treated as a refusal.
  EXPECT_EQ(*card.options, (std::vector<AcpInteractionOption>{
                               {"accept", "Allow", std::nullopt, "allow_once"},
                               {"acceptForSession", "Allow for this session", std::nullopt, "allow_always"},
                               {"decline", "Deny", std::nullopt, "reject_once"}}));
  // The caller passed a default token, so the cancellable time-out token seen by the relay comes
  // from the bridge.
  EXPECT_EQ(f.relay.timeouts_seen, std::vector<bool>{true});
}

TEST(CodexApprovalBridgeTest, SilenceCancellationAndFailureDeclineAndRecordIt) {
  // Declared ahead of the bridges so that it spans all three blocks; the log checks between and
  // after them look at everything written so far.
  testing_support::CapturedLog log;
  {
    ApprovalBridgeFixture f;
    std::optional<std::string> answer;
    // Nothing is scripted in the relay, so this card is held and the answer has to come from the
    // clock.
    f.Start("item/commandExecution/requestApproval", kCommandApproval, {}, answer);
    EXPECT_EQ(f.bridge.OpenApprovalCards(), 1);
    f.clock.Advance(44s);
    RunReadyHandlers(f.io);
    EXPECT_FALSE(answer) << "the card still waits before its 45 s";
    // 44 s + 1 s reaches the 45 s limit exactly, and the limit itself already counts as expired.
    f.clock.Advance(1s);
    RunReadyHandlers(f.io);
    EXPECT_EQ(answer, R"({"decision":"decline"})");
    EXPECT_EQ(f.bridge.OpenApprovalCards(), 0);
    EXPECT_EQ(f.seam.declines.size(), 1u);
  }
  {
    ApprovalBridgeFixture f;
    CancelSource connection;
    std::optional<std::string> answer;
    f.Start("item/permissions/requestApproval", R"({"threadId":"th-1","permissions":{"a":1}})", connection.Token(),
            answer);
    // Cancels the token handed to the bridge, with the clock untouched. The request still gets an
    // answer: the empty grant, although the params asked for `{"a":1}`.
    connection.Cancel();
    RunReadyHandlers(f.io);
    EXPECT_EQ(answer, R"({"permissions":{},"scope":"turn"})");
    EXPECT_TRUE(f.seam.declines.empty()) << "a grant records no refusal";
  }
  EXPECT_TRUE(log.Contains("codex approval: item/commandExecution/requestApproval cancelled or timed out; denying."));
  {
    ApprovalBridgeFixture f;
    // An error from the relay must not reach Codex as an error; the command is declined and the
    // failure goes to the log.
    f.relay.failure = Error::Make(ErrorReason::kIo, "hub gone");
    EXPECT_EQ(f.Handle("item/commandExecution/requestApproval", kCommandApproval), R"({"decision":"decline"})");
    EXPECT_EQ(f.seam.declines.size(), 1u);
  }
  EXPECT_TRUE(log.Contains("codex approval: unexpected failure handling item/commandExecution/requestApproval"));
  // The requests above did carry a threadId, so their refusals must not be logged under that
  // reason.
  EXPECT_TRUE(log.Contains("codex approval: item/commandExecution/requestApproval carried no threadId") == false);
}

TEST(CodexApprovalBridgeTest, HoldsItsTimeOutBetweenASecondAndAnHour) {
  asio::io_context io;
  ScriptedCardRelay relay(io.get_executor());
  // Pairs of the value given and the value kept. 500 ms is raised to 1 s, 7200 s is cut to 3600 s,
  // and 45 s lies within the range and stays as it is.
  for (const auto& [given, held] : std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>{
           {0s, 1s}, {500ms, 1s}, {45s, 45s}, {7200s, 3600s}}) {
    CodexApprovalBridge bridge(relay, "a", Logger("codex-approval-test"), given, SystemClock(), std::nullopt);
    EXPECT_EQ(bridge.Timeout(), held) << given.count();
  }
}

// The bridge as the connection's request handler, over a fake app-server
// child: what the child reads back is what Codex would.
TEST(CodexApprovalBridgeTest, TheChildReadsTheAnswersOnItsOwnIds) {
  testing_support::TempDir dir;
  testing_support::ManualClock clock;
  asio::io_context io;
  ScriptedCardRelay relay(io.get_executor());
  // One answer for two approvals: id 41 takes it, and id 43 finds the queue empty and is held
  // until the clock runs out.
  relay.queued.push_back(CardAnswer("allow", "accept"));
  // Built without a policy seam, so approvals go to the relay without being evaluated first.
  CodexApprovalBridge bridge(relay, "agent-1", Logger("codex-approval-test"), 45s, clock, std::nullopt);

  const std::string approval =
      R"("method":"item/commandExecution/requestApproval","params":{"threadId":"th","itemId":"c1","command":"rm -rf x"})";
  // Sends and reads alternate, one answer per request, which gives the answers in the log a fixed
  // order.
  testing_support::WriteText(
      dir / "scenario.json",
      R"([{"send":{"jsonrpc":"2.0","id":41,)" + approval + R"(}},{"read":1},)" +
          R"({"send":{"jsonrpc":"2.0","id":42,"method":"foo/requestUserInput","params":{}}},{"read":1},)" +
          R"({"send":{"jsonrpc":"2.0","id":43,)" + approval + R"(}},{"read":1}])");
  SpawnRequest request{testing_support::PythonInterpreter(),
                       {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py", dir / "scenario.json",
                        dir / "stdin.log"},
                       ChildEnvironment({}),
                       ""};
  auto started = ManagedChildProcess::Start(io.get_executor(), request, clock, [](std::string_view) {}, {});
  ASSERT_TRUE(started.has_value()) << started.error().message;
  std::shared_ptr<ManagedChildProcess> child = std::move(*started);
  CodexAppServerConnection connection(child, Logger("codex-approval-test"), false, bridge);
  bool loop_done = false;
  // Runs beside the test body on the same io_context, so the bridge makes progress only while a
  // helper below runs `io`. The flag lets the end of the test see that the loop has finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connection.RunAsync();
        loop_done = true;
      },
      testing_support::FailTestOnException{"read loop"});
  auto lines = [&] { return testing_support::ReadLines(dir / "stdin.log"); };

  // Two lines and one open card mean that ids 41 and 42 are answered and id 43 is waiting, so the
  // clock cannot move too early for the first approval.
  ASSERT_TRUE(testing_support::WaitFor([&] { return lines().size() == 2 && bridge.OpenApprovalCards() == 1; }, &io));
  // The open card alone does not show that its time-out is already waiting on the clock. Advancing
  // before that could leave the 45 s without effect.
  ASSERT_TRUE(testing_support::WaitFor([&] { return clock.WaiterCount() > 0; }, &io));
  clock.Advance(45s);
  ASSERT_TRUE(testing_support::WaitFor([&] { return lines().size() == 3; }, &io));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":41,"result":{"decision":"accept"}})",
                         R"({"jsonrpc":"2.0","id":42,"result":{"action":"decline"}})",
                         R"({"jsonrpc":"2.0","id":43,"result":{"decision":"decline"}})",
                     }));
  // Ids 41 and 43 became cards; id 42 was declined without one.
  EXPECT_EQ(relay.requests.size(), 2u) << "user input never reaches the server";
  EXPECT_EQ(bridge.OpenApprovalCards(), 0);
  connection.Dispose();
  EXPECT_TRUE(testing_support::WaitFor([&] { return loop_done; }, &io));
  // The child is passed as a parameter, not captured: a coroutine copies its parameters into its
  // frame, while captures stay in the lambda object, which may be gone before the coroutine ends.
  EXPECT_TRUE(testing_support::AwaitInTest(io, [](std::shared_ptr<ManagedChildProcess> c) -> asio::awaitable<bool> {
    co_await c->DisposeAsync();
    co_return true;
  }(child)));
}

}  // namespace
}  // namespace drav
