/*
 * Runs the Codex connection against a child process, a Python script that replays a JSON scenario,
 * so both directions of the line protocol are checked over real pipes. Start writes the scenario,
 * spawns the child, subscribes and launches the read loop; Request and Await then drive the one
 * io_context until an answer is there. Nothing on our side moves unless the test runs that
 * context, which is why the checks follow a WaitFor or a Request. TearDown disposes the connection
 * first and the child second, then waits for the read loop to end.
 */
#include "daemon/vendors/codex/codex_app_server_connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/event.h"
#include "core/json/codec.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/codex_server_request_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using json::JsonElement;
using testing_support::AwaitInTest;
using testing_support::WaitFor;

// Text that does not parse is reported as a test failure without stopping, and the caller goes on
// with a default JsonElement.
JsonElement Json(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonElement();
}

// Records notifications; optionally holds the read loop on an event.
class RecordingSubscriber final : public ICodexNotificationSubscriber {
 public:
  asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken) override {
    seen.push_back(notification.method.value_or("") + " " +
                   (notification.params ? std::string(notification.params->text()) : std::string("-")));
    co_return;
  }
  std::vector<std::string> seen;
};

// Answers "approve" with an object, declines "decline", fails "fail" and,
// for "hold", waits for `release` before answering.
class ScriptedHandler final : public ICodexServerRequestHandler {
 public:
  explicit ScriptedHandler(asio::any_io_executor executor) : release(std::move(executor)) {}
  // Three outcomes reach the connection: a value becomes the result, an empty optional a "Method
  // not found" reply and an Error an "Internal error" reply. "hold" raises its flag before it
  // waits, so a test can tell that the request has arrived while the answer is still open.
  asio::awaitable<Result<std::optional<JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                           CancelToken cancel) override {
    seen.push_back(std::to_string(request.id) + " " + request.method.value_or("") + " " +
                   (request.params ? std::string(request.params->text()) : std::string("-")));
    if (request.method == "approve") co_return std::optional<JsonElement>(Json(R"({"decision":"accept"})"));
    if (request.method == "fail") co_return Error::Make(ErrorReason::kInvalidOperation, "handler broke");
    if (request.method == "hold") {
      holding = true;
      co_await release.Wait(cancel);
      co_return std::optional<JsonElement>(Json("true"));
    }
    co_return std::optional<JsonElement>();
  }
  std::vector<std::string> seen;
  Event release;
  bool holding = false;
};

// A fake app-server child replaying a scenario, our connection on its
// streams and the read loop running on the test's loop.
class CodexAppServerConnectionTest : public ::testing::Test {
 protected:
  // The read loop uses the fixture's members, so it has to end while they still exist. Both
  // pointers are null if the child did not start, and without a connection there is no loop to
  // wait for.
  void TearDown() override {
    if (connection_) connection_->Dispose();
    if (child_) Await(child_->DisposeAsync());
    WaitFor([&] { return loop_done_ || !connection_; }, &io_);
  }

  // The child gets two file paths, the scenario to replay and the log of its input that StdinLines
  // reads back. The subscriber is attached before the loop is spawned, so no early notification is
  // missed. The loop begins to run only once the test runs io_.
  void Start(std::string_view scenario, ICodexServerRequestHandler& handler = testing_support::DeclinedCodexRequests(),
             bool debug_frames = false, ManagedChildLimits limits = {}, const Clock& clock = SystemClock()) {
    testing_support::WriteText(dir_ / "scenario.json", std::string(scenario));
    SpawnRequest request{testing_support::PythonInterpreter(),
                         {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py",
                          dir_ / "scenario.json", dir_ / "stdin.log"},
                         ChildEnvironment({}),
                         ""};
    auto child = ManagedChildProcess::Start(io_.get_executor(), request, clock, [](std::string_view) {}, limits);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    child_ = std::move(*child);
    connection_ = std::make_unique<CodexAppServerConnection>(child_, Logger("test.codex"), debug_frames, handler);
    connection_->Subscribe(subscriber_);
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          co_await connection_->RunAsync(loop_cancel_.Token());
          loop_done_ = true;
        },
        testing_support::FailTestOnException{"read loop"});
  }

  void Await(asio::awaitable<void> task) {
    // The task is handed over as a parameter and so lives in the coroutine's own frame. Returning
    // true gives AwaitInTest a value; no value means the task did not finish.
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // If no reply comes, the test is marked as failed and the caller gets a kTimeout error, which
  // Outcome can still print. An Error from the connection itself, such as after disposal, is
  // passed on as an ordinary result.
  Result<AcpReply> Request(std::string method, std::optional<std::string_view> params = std::nullopt,
                           CancelToken cancel = {}) {
    std::optional<JsonElement> element;
    if (params) element = Json(*params);
    auto reply = AwaitInTest(io_, connection_->RequestAsync(std::move(method), element, cancel));
    EXPECT_TRUE(reply.has_value()) << "no reply";
    return reply ? std::move(*reply) : Result<AcpReply>(Error::Make(ErrorReason::kTimeout, "no reply"));
  }

  // "result <json>", "error <code> <message> <data>" or "failed <code>: <message>".
  std::string Outcome(const Result<AcpReply>& reply) {
    // A failure of the connection comes as an Error, a refusal by the child as a reply with an
    // error inside. An empty message leaves two spaces in a row, as in "error 0  -".
    if (!reply) return "failed " + reply.error().code + ": " + reply.error().message;
    if (reply->error) {
      return "error " + std::to_string(reply->error->code) + " " + reply->error->message.value_or("<null>") + " " +
             (reply->error->data ? std::string(reply->error->data->text()) : std::string("-"));
    }
    return "result " + std::string(reply->result.text());
  }

  // The lines the child read from us so far.
  std::vector<std::string> StdinLines() {
    std::vector<std::string> lines;
    std::istringstream text(testing_support::ReadText(dir_ / "stdin.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempDir dir_;
  // Outlives the child that waits on it.
  testing_support::ManualClock manual_clock_;
  // Members are destroyed in reverse order, so the context outlives the child and the connection
  // that run on it.
  asio::io_context io_;
  testing_support::CapturedLog log_;
  std::shared_ptr<ManagedChildProcess> child_;
  std::unique_ptr<CodexAppServerConnection> connection_;
  RecordingSubscriber subscriber_;
  CancelSource loop_cancel_;
  bool loop_done_ = false;
};

// The first frame has id 1 and the second id 2. Without params the key is left out, not sent as
// null.
TEST_F(CodexAppServerConnectionTest, RequestsAreNumberedFromOneAndShapedForTheWire) {
  Start(R"([{"reply":{"result":{"userAgent":"codex"}}},{"reply":{"result":[]}}])");
  EXPECT_EQ(Outcome(Request("initialize", R"({"clientInfo":{"name":"drav","version":"1.50"}})")),
            R"(result {"userAgent":"codex"})");
  EXPECT_EQ(Outcome(Request("model/list")), "result []");
  ASSERT_TRUE(WaitFor([&] { return StdinLines().size() == 2; }, &io_));
  EXPECT_EQ(StdinLines(), (std::vector<std::string>{
                              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"drav","version":"1.50"}},"jsonrpc":"2.0"})",
                              R"({"id":2,"method":"model/list","jsonrpc":"2.0"})",
                          }));
}

TEST_F(CodexAppServerConnectionTest, ResponsesAndBadLinesAreReadOneByOne) {
  // The cases share one child and one connection, so a frame left over by one would upset the
  // next. Where a bad line comes before a good one, the bad line has to leave the request pending
  // for the good one to answer. Codes that are no integer, 1.5 and "7", read as 0, and a null data
  // is kept apart from absent data, which prints as "-".
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // what the child writes; {id} is our request's id
    std::string outcome;
    const char* logged;  // a fragment the case must log, or ""
  };
  const std::vector<Case> cases = {
      {"null result", {R"({"id":{id},"result":null})"}, "result null", ""},
      {"error with data", {R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad","data":{"x":1}},"id":{id}})"},
       R"(error -32602 bad {"x":1})", ""},
      {"error wins over result", {R"({"id":{id},"result":1,"error":{"code":5,"message":"m"}})"}, "error 5 m -", ""},
      {"fractional code, no message", {R"({"id":{id},"error":{"code":1.5}})"}, "error 0  -", ""},
      {"string code, null data", {R"({"id":{id},"error":{"code":"7","message":"x","data":null}})"},
       "error 0 x null", ""},
      {"error that is no object", {R"({"id":{id},"error":"broken"})"}, "error 0  -", ""},
      {"string id leaves the request pending",
       {R"({"id":"{id}","result":"wrong"})", R"({"id":{id},"result":"right"})"}, R"(result "right")",
       "app-server: skipping frame with wrong-typed field (method.kind=<absent>, id.kind=String)"},
      {"null id", {R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})", R"({"id":{id},"result":2})"},
       "result 2", "app-server: skipping frame with wrong-typed field (method.kind=<absent>, id.kind=Null)"},
      {"neither result nor error", {R"({"id":{id}})", R"({"id":{id},"result":3})"}, "result 3",
       "app-server: skipping frame with unrecognized shape"},
      {"fractional id", {R"({"id":1.5,"result":0})", R"({"id":{id},"result":4})"}, "result 4",
       "app-server: response id is not a numeric value we issued; ignoring"},
      {"id never issued", {R"({"id":99999,"result":0})", R"({"id":{id},"result":5})"}, "result 5",
       "app-server: no pending request for response id=99999; ignoring"},
      {"garbled line", {"{not json", R"({"id":{id},"result":6})"}, "result 6",
       "app-server: skipping unparseable line (9 chars)"},
      {"no object", {"[1,2]", R"({"id":{id},"result":7})"}, "result 7",
       "app-server: skipping non-object frame (kind=Array)"},
      {"blank lines and CRLF", {"", "   ", R"({"id":{id},"result":8})" "\r"}, "result 8", ""},
  };
  std::string scenario = "[";
  for (const Case& c : cases) {
    std::string lines;
    // Each raw line is written as a JSON string, which lets broken text such as "{not json" travel
    // inside a valid scenario.
    for (const std::string& line : c.lines) lines += (lines.empty() ? "" : ",") + *json::Write(line);
    // The size is 1 while there is only the opening bracket, so commas go between cases and not
    // before the first.
    scenario += std::string(scenario.size() > 1 ? "," : "") + R"({"reply_raw":[)" + lines + "]}";
  }
  scenario += "]";
  Start(scenario);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Request("probe")), c.outcome);
    if (*c.logged != '\0') EXPECT_TRUE(log_.Contains(c.logged));
  }
  // The blank case sends lines of 0 and 3 characters. They must be passed over in silence, not
  // logged as unparseable the way the 9 characters of "{not json" are.
  EXPECT_FALSE(log_.Contains("(0 chars)"));
  EXPECT_FALSE(log_.Contains("(3 chars)"));
}

// Ids come back as the child wrote them: "x" stays a string and 1.50 keeps its last zero, which a
// round trip through a number would lose.
TEST_F(CodexAppServerConnectionTest, TheChildsRequestsAreAnsweredWithTheirIdsEchoed) {
  ScriptedHandler handler(io_.get_executor());
  struct Case {
    const char* request;  // what the child sends
    const char* answer;   // what it reads back
  };
  const std::vector<Case> cases = {
      {R"({"id":"x","method":"approve","params":{"itemId":"i1"}})",
       R"({"jsonrpc":"2.0","id":"x","result":{"decision":"accept"}})"},
      {R"({"id":{"n":[1.50]},"method":"decline"})",
       R"({"jsonrpc":"2.0","id":{"n":[1.50]},"error":{"code":-32601,"message":"Method not found: decline"}})"},
      {R"({"id":3,"method":"fail"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error"}})"},
      {R"({"id":4,"method":7})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid request: method must be a string"}})"},
      {R"({"id":5,"method":null})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid request: method must be a string"}})"},
  };
  std::string scenario = "[";
  // Each step may end in a comma because the read step closes the list. With five cases that step
  // is {"read":5}, one line for each answer.
  for (const Case& c : cases) scenario += std::string(R"({"raw":)") + *json::Write(std::string(c.request)) + "},";
  scenario += R"({"read":)" + std::to_string(cases.size()) + "}]";
  Start(scenario, handler);
  ASSERT_TRUE(WaitFor([&] { return StdinLines().size() == cases.size(); }, &io_));
  const std::vector<std::string> lines = StdinLines();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].answer) << cases[i].request;
  // The handler sees id 0 for "x", for the object and for 3 alike, so the echoed id does not come
  // from this field. The two requests without a string method do not reach the handler.
  EXPECT_EQ(handler.seen, (std::vector<std::string>{R"(0 approve {"itemId":"i1"})", "0 decline -", "0 fail -"}));
  EXPECT_TRUE(log_.Contains("app-server: OnServerRequest handler declined method=decline; responding -32601"));
  // The handler's own text, "handler broke", stays out of the reply; the child reads just
  // "Internal error".
  EXPECT_TRUE(log_.Contains("app-server: OnServerRequest handler threw for method=fail"));
  EXPECT_TRUE(log_.Contains("app-server: inbound server request with non-string method (kind=Number); "
                            "responding -32600"));
}

TEST_F(CodexAppServerConnectionTest, WithoutAHandlerEveryChildRequestIsMethodNotFound) {
  Start(R"([{"raw":"{\"id\":\"x\",\"method\":\"foo\"}"},{"raw":"{\"id\":6,\"method\":7}"},{"read":2}])");
  ASSERT_TRUE(WaitFor([&] { return StdinLines().size() == 2; }, &io_));
  EXPECT_EQ(StdinLines()[0], R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found: foo"}})");
  EXPECT_EQ(StdinLines()[1],
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid request: method must be a string"}})");
  // The child gets the same -32601 as from a declining handler, but the log line about a decline
  // is not written.
  EXPECT_FALSE(log_.Contains("declined"));
}

TEST_F(CodexAppServerConnectionTest, AChildRequestHoldsTheReadingUntilItIsAnswered) {
  ScriptedHandler handler(io_.get_executor());
  // The child sends turn/started right behind its request, then reads one line before it sends
  // turn/completed. The arrival of turn/completed thus also proves that the answer got through.
  Start(R"([{"raw":"{\"id\":1,\"method\":\"hold\"}"},{"send":{"method":"turn/started","params":{"n":1}}},
            {"read":1},{"send":{"method":"turn/completed"}}])",
        handler);
  ASSERT_TRUE(WaitFor([&] { return handler.holding; }, &io_));
  // The notification behind the request is written but not yet read.
  EXPECT_TRUE(subscriber_.seen.empty());
  handler.release.Set();
  ASSERT_TRUE(WaitFor([&] { return subscriber_.seen.size() == 2; }, &io_));
  EXPECT_EQ(subscriber_.seen, (std::vector<std::string>{R"(turn/started {"n":1})", "turn/completed -"}));
  EXPECT_EQ(StdinLines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":true})"});
}

TEST_F(CodexAppServerConnectionTest, TheEndOfTheChildFailsPendingAndLaterRequests) {
  Start(R"([{"read":2},{"exit":0}])");
  std::vector<Result<AcpReply>> replies;
  // The method is captured by value because the coroutines run later, inside WaitFor, when the
  // loop variable is gone. What they hold by reference lives until the test ends.
  for (const char* method : {"thread/start", "turn/start"}) {
    asio::co_spawn(
        io_,
        [&, method]() -> asio::awaitable<void> {
          replies.push_back(co_await connection_->RequestAsync(method, std::nullopt));
        },
        testing_support::FailTestOnException{method});
  }
  ASSERT_TRUE(WaitFor([&] { return replies.size() == 2 && loop_done_; }, &io_));
  // Sent after the loop ended: fails at once instead of waiting forever.
  replies.push_back(Request("turn/interrupt"));
  for (const Result<AcpReply>& reply : replies) {
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().code, ChildProcessReason::kDisposed);
    EXPECT_EQ(reply.error().subject, "CodexAppServerConnection");
    EXPECT_EQ(reply.error().message, "codex app-server connection read loop ended with requests still pending.");
  }
  // Disposing twice must do no harm; TearDown adds a third call.
  connection_->Dispose();
  connection_->Dispose();
}

TEST_F(CodexAppServerConnectionTest, CancellationAndDisposalEndPendingRequests) {
  // The child reads turn/start without answering it. To the second request it sends two lines, a
  // late one for the cancelled id 1 and then the right one for id 2. The late one is logged and
  // dropped, which shows that cancelling took request 1 off the pending ones.
  Start(R"([{"read":1},{"reply_raw":["{\"id\":1,\"result\":\"late\"}","{\"id\":{id},\"result\":\"second\"}"]},
            {"read":1}])");
  CancelSource cancel;
  std::optional<Result<AcpReply>> first;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> { first = co_await connection_->RequestAsync("turn/start", std::nullopt,
                                                                                  cancel.Token()); },
      testing_support::FailTestOnException{"first"});
  // Waiting until the child has the line makes sure that a request already on the wire is
  // cancelled, not one still to be sent.
  ASSERT_TRUE(WaitFor([&] { return StdinLines().size() == 1; }, &io_));
  cancel.Cancel();
  ASSERT_TRUE(WaitFor([&] { return first.has_value(); }, &io_));
  EXPECT_TRUE(first->has_error() && first->error().IsCancelled());
  EXPECT_EQ(Outcome(Request("second")), R"(result "second")");
  EXPECT_TRUE(log_.Contains("app-server: no pending request for response id=1; ignoring"));

  std::optional<Result<AcpReply>> pending;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { pending = co_await connection_->RequestAsync("third", std::nullopt); },
      testing_support::FailTestOnException{"third"});
  ASSERT_TRUE(WaitFor([&] { return StdinLines().size() == 3; }, &io_));
  connection_->Dispose();
  ASSERT_TRUE(WaitFor([&] { return pending.has_value(); }, &io_));
  ASSERT_TRUE(pending->has_error());
  // The code is the same as after the loop's own end, so only the message tells the two apart.
  EXPECT_EQ(pending->error().code, ChildProcessReason::kDisposed);
  EXPECT_EQ(pending->error().message, "Cannot access a disposed object.");
  EXPECT_EQ(Outcome(Request("after disposal")), "failed disposed: Cannot access a disposed object.");
}

TEST_F(CodexAppServerConnectionTest, ClosingInputLetsTheChildSeeItsEnd) {
  Start(R"([{"reply":{"result":1}}])");
  EXPECT_EQ(Outcome(Request("initialize")), "result 1");
  Await(connection_->CloseInputAsync());
  ASSERT_TRUE(WaitFor([&] { return loop_done_; }, &io_));
  Await([](ManagedChildProcess& child) -> asio::awaitable<void> {
    co_await child.WaitForExitAsync(std::chrono::seconds(20));
  }(*child_));
  // Exit code 0 shows that the child ended by itself once its input closed; the 20 seconds only
  // cap the wait.
  EXPECT_EQ(child_->ExitCode(), 0);
}

TEST_F(CodexAppServerConnectionTest, ClosingInputWaitsAtMostASecondForAWriteUnderWay) {
  // A child that reads nothing: our request's line fills the pipe and its
  // write stays under way.
  testing_support::ManualClock& clock = manual_clock_;
  Start(R"([{"pause":true}])", testing_support::DeclinedCodexRequests(), false, {}, clock);
  std::optional<Result<AcpReply>> request;
  // 1 << 20 is 1,048,576 characters, far more than the 64 KiB a Linux pipe holds by default.
  const JsonElement big = Json("\"" + std::string(1 << 20, 'x') + "\"");
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { request = co_await connection_->RequestAsync("big", big); },
      testing_support::FailTestOnException{"request"});
  // poll runs what is ready and returns at once, so the write gets under way without the test
  // waiting for its end.
  for (int i = 0; i < 20; ++i) io_.poll();
  bool closed = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await connection_->CloseInputAsync();
        closed = true;
      },
      testing_support::FailTestOnException{"close"});
  // The one waiter is the timer of the close. Advancing the clock before it is set would shift the
  // deadline, and 999 and 1 ms would no longer mark the two sides of the second.
  ASSERT_TRUE(WaitFor([&] { return clock.WaiterCount() == 1; }, &io_));
  clock.Advance(std::chrono::milliseconds(999));
  for (int i = 0; i < 20; ++i) io_.poll();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(request.has_value());
  // The second is up: the input is closed under the write, which fails.
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return closed && request.has_value(); }, &io_));
  EXPECT_TRUE(request->has_error());
}

TEST_F(CodexAppServerConnectionTest, FramesAreLoggedCutOnlyWithDebugFrames) {
  const std::string long_text(5000, 'a');
  Start(R"([{"reply":{"result":")" + long_text + R"("}}])", testing_support::DeclinedCodexRequests(),
        /*debug_frames=*/true);
  // The cut touches only the log: the outcome still has 5,009 characters, 9 for the word, the
  // space and the quotes and 5,000 of text.
  EXPECT_EQ(Outcome(Request("echo")).size(), std::string("result \"\"").size() + long_text.size());
  EXPECT_TRUE(log_.Contains(R"(app-server >>> {"id":1,"method":"echo","jsonrpc":"2.0"})"));
  // {"id":1,"result":" is 18 characters: 4096 are kept of 5020.
  EXPECT_TRUE(log_.Contains(R"(app-server <<< {"id":1,"result":")" + std::string(4096 - 18, 'a') +
                            "...[+924 chars truncated]"));
}

TEST_F(CodexAppServerConnectionTest, FramesAreNotLoggedWithoutDebugFrames) {
  Start(R"([{"reply":{"result":1}}])");
  EXPECT_EQ(Outcome(Request("echo")), "result 1");
  EXPECT_FALSE(log_.Contains("app-server >>>"));
  EXPECT_FALSE(log_.Contains("app-server <<<"));
}

TEST_F(CodexAppServerConnectionTest, AnOversizedLineIsDroppedWholeAndReadingGoesOn) {
  ManagedChildLimits limits;
  limits.max_stdout_line_bytes = 1024;
  // There are 55 characters before the x run, 2,000 in it and 3 after, 2,058 in all against a
  // limit of 1,024. The log has to name this full length, so a dropped line is still counted to
  // its end.
  const std::string oversized = R"({"method":"item/agentMessage/delta","params":{"delta":")" + std::string(2000, 'x') +
                                R"("}})";
  Start(R"([{"reply_raw":[)" + *json::Write(oversized) + R"(,"{\"id\":{id},\"result\":1}"]}])",
        testing_support::DeclinedCodexRequests(), false, limits);
  EXPECT_EQ(Outcome(Request("echo")), "result 1");
  // The oversized line is a well-formed notification, so an empty list shows that it was not
  // delivered, whole or cut.
  EXPECT_TRUE(subscriber_.seen.empty());
  EXPECT_TRUE(log_.Contains("app-server: skipping unparseable line (" + std::to_string(oversized.size()) + " chars)"));
}

}  // namespace
}  // namespace drav
