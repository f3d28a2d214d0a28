/*
 * Runs a real child process with a scripted Python agent behind an ACP connection and checks the
 * exact lines written, how replies find their requests, and what happens when either side goes
 * away. Start spawns the child, attaches the scripted conversation and then puts the read loop on
 * the test's io_context, so nothing is read or answered unless a helper is running that context.
 * Requests such as echo, raw, ask and received tell the agent which bytes to write, or have it
 * report the lines it was sent. The tests at the end need no child and call the log cap, the
 * stderr tail and the frame classifier directly.
 */
#include "daemon/acp/acp_connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json/codec.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_frame.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_conversation_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using json::JsonElement;
using testing_support::AwaitInTest;
using testing_support::PythonInterpreter;
using testing_support::WaitFor;

// Text that does not parse is recorded as a failure but does not stop the test; the caller goes on
// with a default element.
JsonElement Json(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonElement();
}

// A real child running the scripted agent, our connection on its streams and
// the read loop running on the test's loop.
class AcpConnectionTest : public ::testing::Test {
 protected:
  // The read loop's coroutine uses this fixture's members, so it has to finish before they are
  // destroyed. Disposing the connection and then the child ends the loop, and the wait runs io_
  // until loop_done_ is set. When Start failed before making a connection there is no loop to wait
  // for.
  void TearDown() override {
    if (connection_) connection_->Dispose();
    if (child_) Await(child_->DisposeAsync());
    WaitFor([&] { return loop_done_ || !connection_; }, &io_);
  }

  void Start(bool log_frames = false) {
    // The agent's environment is built from an empty list of additions, so no test depends on a
    // variable of its own.
    SpawnRequest request{PythonInterpreter(), {std::string(DRAV_SOURCE_DIR) + "/tests/support/acp_scripted_agent.py"},
                         ChildEnvironment({}), ""};
    // The last argument is the name that the child's stderr log lines start with, as in "gemini
    // stderr: 10 chars".
    auto child = AcpChildProcess::Start(io_.get_executor(), request, SystemClock(), Logger("test.acp.child"),
                                        log_frames, "gemini");
    ASSERT_TRUE(child.has_value()) << child.error().message;
    child_ = std::move(*child);
    connection_ = std::make_unique<AcpConnection>(child_->Child(), Logger("test.acp"), log_frames);
    connection_->SetHandler(conversation_);
    // Each notification is kept as its method, a space and the raw params text, with "-" for
    // absent params: {"method":"ok","params":{"n":1}} becomes "ok {"n":1}".
    conversation_->notifications = [this](const AcpNotification& n) {
      notifications_.push_back(n.method.value_or("") + " " +
                               (n.params ? std::string(n.params->text()) : std::string("-")));
    };
    // Spawned only after the handler is set, so no frame can be read while the conversation is
    // still missing. The coroutine makes no progress until something runs io_.
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
          co_await connection_->RunAsync(loop_cancel_.Token());
          loop_done_ = true;
        },
        testing_support::FailTestOnException{"read loop"});
  }

  // Wraps a task without a result in one that yields true, so that an empty outcome from
  // AwaitInTest can only mean the task did not finish.
  void Await(boost::asio::awaitable<void> task) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // Absent params stay absent and leave the member out of the line, while the text "null" would
  // send an explicit null. A reply that never comes is recorded as a failure and turned into a
  // timeout error, so callers have a Result to look at either way.
  Result<AcpReply> Request(std::string method, std::optional<std::string_view> params = std::nullopt,
                           CancelToken cancel = {}) {
    std::optional<JsonElement> element;
    if (params) element = Json(*params);
    auto reply = AwaitInTest(io_, connection_->RequestAsync(std::move(method), element, cancel));
    EXPECT_TRUE(reply.has_value()) << "no reply";
    return reply ? std::move(*reply) : Result<AcpReply>(Error::Make(ErrorReason::kTimeout, "no reply"));
  }

  // The result text of a successful request.
  std::string ResultOf(std::string method, std::optional<std::string_view> params = std::nullopt) {
    // Folds the three outcomes into one string: a failed call, an error object from the agent, or
    // the raw JSON of the result. A JSON string therefore keeps its quotes, which is why tests
    // compare with "after" in quotes.
    Result<AcpReply> reply = Request(std::move(method), params);
    if (!reply) return "failed: " + reply.error().message;
    if (reply->error) return "rpc error: " + reply->error->message.value_or("");
    return std::string(reply->result.text());
  }

  // The raw lines the agent received from us so far.
  std::vector<std::string> Received() {
    // This is itself a request and takes the next id, but the agent leaves it out of the list it
    // returns. It needs a live connection; on a failure the list is empty.
    Result<AcpReply> reply = Request("received");
    std::vector<std::string> lines;
    if (!reply || reply->error) return lines;
    auto parsed = json::Read<std::vector<std::string>>(reply->result.text());
    return parsed ? *parsed : lines;
  }

  // Members are destroyed in reverse order, so the order here matters: the connection goes before
  // the child whose streams it uses, and io_ outlives both.
  boost::asio::io_context io_;
  testing_support::CapturedLog log_;
  std::unique_ptr<AcpChildProcess> child_;
  std::shared_ptr<testing_support::ScriptedConversation> conversation_ =
      std::make_shared<testing_support::ScriptedConversation>();
  std::unique_ptr<AcpConnection> connection_;
  CancelSource loop_cancel_;
  // Set only once RunAsync has returned, so it tells that the loop is over and not merely that the
  // transport has ended.
  bool loop_done_ = false;
  std::vector<std::string> notifications_;
};

// The expected lines fix the member order, with jsonrpc last. Ids start at 1 and go up by one for
// each request; a notification has none. Params go out as the caller wrote them, so 1.50 is not
// shortened to 1.5.
TEST_F(AcpConnectionTest, WritesNumberedRequestsAndNotificationsInTheContractShape) {
  Start();
  // The agent re-encodes what it echoes; our own line is checked below.
  EXPECT_EQ(ResultOf("echo", R"({"a":1.50,"s":"line\nbreak"})").substr(0, 5), R"({"a":)");
  EXPECT_EQ(ResultOf("echo"), "null");
  // Two results are nested here: the outer one says the send finished in time, the inner one
  // whether it succeeded.
  ASSERT_TRUE(AwaitInTest(io_, connection_->NotifyAsync("session/cancel", Json(R"({"sessionId":"s"})")))->has_value());
  EXPECT_EQ(Received(), (std::vector<std::string>{
                            R"({"id":1,"method":"echo","params":{"a":1.50,"s":"line\nbreak"},"jsonrpc":"2.0"})",
                            R"({"id":2,"method":"echo","jsonrpc":"2.0"})",
                            R"({"method":"session/cancel","params":{"sessionId":"s"},"jsonrpc":"2.0"})",
                        }));
}

// The agent writes the given lines in place of its normal reply. In the cases with two lines the
// first carries an id that must not match, so getting "right" shows that the stray line neither
// completed the request nor stopped the loop.
TEST_F(AcpConnectionTest, ReadsResponsesMemberByMember) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // what the agent writes; {id} is our id
    std::string expected;            // "result <json>" or "error <code> <message> <data>"
    const char* logged;              // a log line the case must leave, or ""
  };
  // An error member counts even when it is null, giving code 0 and an empty message, hence the two
  // spaces in "error 0  -". A code of 2147483648 is one past the largest 32-bit integer and also
  // reads as 0, and a message that is not a string reads as empty.
  const std::vector<Case> cases = {
      {"null result", {R"({"jsonrpc":"2.0","id":{id},"result":null})"}, "result null", ""},
      {"error object",
       {R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32602,"message":"Invalid params","data":{"x":[1]}}})"},
       R"(error -32602 Invalid params {"x":[1]})",
       ""},
      {"null error", {R"({"id":{id},"error":null})"}, "error 0  -", ""},
      {"error wins over result", {R"({"id":{id},"result":1,"error":{"code":5,"message":"m"}})"}, "error 5 m -", ""},
      {"code out of range", {R"({"id":{id},"error":{"code":2147483648,"message":7}})"}, "error 0  -", ""},
      {"string id is ignored",
       {R"({"id":"1","result":"wrong"})", R"({"id":{id},"result":"right"})"},
       R"(result "right")",
       "id.kind=String"},
      {"fractional id is ignored",
       {R"({"id":1.5,"result":"wrong"})", R"({"id":{id},"result":"right"})"},
       R"(result "right")",
       "not a numeric value we issued"},
      {"unknown id is ignored",
       {R"({"id":99,"result":"wrong"})", R"({"id":{id},"result":"right"})"},
       R"(result "right")",
       "no pending request for response id=99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string params = "[";
    for (const std::string& line : c.lines) {
      // Each line is quoted as a JSON string, so that the params are an array of lines that may
      // themselves be broken or odd JSON.
      auto quoted = json::Write(line);
      params += (params.size() > 1 ? "," : "") + *quoted;
    }
    params += "]";
    Result<AcpReply> reply = Request("raw_reply", params);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    std::string got;
    if (reply->error) {
      got = "error " + std::to_string(reply->error->code) + " " + reply->error->message.value_or("?") + " " +
            (reply->error->data ? std::string(reply->error->data->text()) : "-");
    } else {
      got = "result " + std::string(reply->result.text());
    }
    EXPECT_EQ(got, c.expected);
    // An empty string begins with its terminator, so cases without an expected log line skip this
    // check.
    if (*c.logged) EXPECT_TRUE(log_.Contains(c.logged));
  }
}

// All three line endings are covered: \n, \r\n and a lone \r. The ending is not counted in the
// logged length: {"broken": is 10 characters although \r\n follows it.
TEST_F(AcpConnectionTest, BadFramesAreLoggedAndDroppedWithoutStoppingTheLoop) {
  Start();
  const std::string bytes =
      "not json\n"
      "[1,2]\n"
      "\"text\"\n"
      "{\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":5}\n"
      "     \n"
      "{\"method\":5,\"params\":{}}\n"
      "{\"broken\":\r\n"
      "{\"method\":\"ok\",\"params\":{\"n\":1}}\r\n"
      "{\"method\":\"lone-cr\"}\r";
  auto quoted = json::Write(bytes);
  // The agent answers "after" once it has written the bytes, so receiving that answer proves the
  // loop read past every bad line.
  EXPECT_EQ(ResultOf("raw", R"({"bytes":)" + *quoted + "}"), R"("after")");
  EXPECT_TRUE(log_.Contains("ACP: skipping unparseable line (8 chars)"));
  EXPECT_TRUE(log_.Contains("ACP: skipping non-object frame (kind=Array)"));
  EXPECT_TRUE(log_.Contains("ACP: skipping non-object frame (kind=String)"));
  EXPECT_TRUE(log_.Contains("ACP: skipping frame with unrecognized shape"));
  EXPECT_TRUE(log_.Contains("method.kind=Number, id.kind=<absent>"));
  EXPECT_TRUE(log_.Contains("ACP: skipping unparseable line (10 chars)"));
  EXPECT_EQ(notifications_, (std::vector<std::string>{R"(ok {"n":1})", "lone-cr -"}));
  EXPECT_FALSE(connection_->TransportEnded());
}

// The three escapes stand for the bytes EF BB BF, the UTF-8 byte order mark. Left in place they
// would make the first line invalid JSON and its notification would be lost. Nothing is requested
// earlier, so these are the first bytes of the output.
TEST_F(AcpConnectionTest, AByteOrderMarkAtTheStartOfTheOutputIsSkipped) {
  Start();
  EXPECT_EQ(ResultOf("raw", R"({"bytes":"\u00ef\u00bb\u00bf{\"method\":\"first\"}\r\n"})"), R"("after")");
  EXPECT_EQ(notifications_, std::vector<std::string>{"first -"});
}

// The answer repeats the agent's id exactly as written, be it a string, 0, null or
// 9007199254740993, which is 2^53 + 1 and would change if it passed through a double. A missing
// handler and a handler that declines both give -32601 with the method name. A failure and an
// exception both give -32603 with a fixed message, so neither "it failed" nor "bug" reaches the
// agent.
TEST_F(AcpConnectionTest, AnswersTheAgentsRequestsWithTheRawIdBeforeReadingOn) {
  Start();
  struct Case {
    const char* name;
    const char* ask;  // params of "ask"
    std::function<Result<std::optional<JsonElement>>()> handler;  // none: no handler set
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"no handler, string id",
       R"({"id":"abc","method":"session/request_permission","params":{"x":1}})",
       nullptr,
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found: session/request_permission"}})"},
      {"value, the SDK's first id 0",
       R"({"id":0,"method":"session/request_permission","params":{}})",
       [] { return Result<std::optional<JsonElement>>(Json(R"({"outcome":{"outcome":"cancelled"}})")); },
       R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"cancelled"}}})"},
      {"declined, null id",
       R"({"id":null,"method":"elicitation/create"})",
       [] { return Result<std::optional<JsonElement>>(std::nullopt); },
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: elicitation/create"}})"},
      {"failed, big id kept digit for digit",
       R"({"id":9007199254740993,"method":"x"})",
       [] { return Result<std::optional<JsonElement>>(Error::Make("boom", "it failed")); },
       R"({"jsonrpc":"2.0","id":9007199254740993,"error":{"code":-32603,"message":"Internal error"}})"},
      {"threw",
       R"({"id":7,"method":"x"})",
       []() -> Result<std::optional<JsonElement>> { throw std::runtime_error("bug"); },
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifications_.clear();
    std::vector<std::string> seen_in_handler;
    if (c.handler) {
      conversation_->requests =
          [&](AcpRequest request, CancelToken) -> boost::asio::awaitable<Result<std::optional<JsonElement>>> {
            // The handler sees 0 whatever id the agent sent; the real one appears only in the
            // answer.
            EXPECT_EQ(request.id, 0);
            // The notification behind the request is not delivered yet.
            seen_in_handler = notifications_;
            co_return c.handler();
          };
    } else {
      conversation_->requests = nullptr;
    }
    EXPECT_NE(ResultOf("ask", c.ask), "");
    // The answer must be the last line the agent got before it was asked for its list.
    EXPECT_EQ(Received().back(), c.answer);
    EXPECT_TRUE(seen_in_handler.empty());
    // The notification sent behind the request arrives once the request is answered, so the loop
    // holds back later frames while a handler runs.
    EXPECT_EQ(notifications_, std::vector<std::string>{"behind {}"});
  }
}

// One request is never answered and the other makes the agent exit with code 3, so both are
// pending when the output ends. The ended hook must run before either caller resumes, so that a
// caller sees the conversation already marked as over.
TEST_F(AcpConnectionTest, AChildThatDiesFailsPendingRequestsAfterTheHook) {
  Start();
  std::vector<std::string> events;
  conversation_->ended = [&] { events.push_back("hook"); };
  std::vector<Result<AcpReply>> replies;
  // The coroutine starts only when io_ runs, after this call has returned. Its two parameters are
  // therefore copied into the inner lambda, while the locals of the test, which live longer, are
  // taken by reference.
  auto call = [&](const char* method, const char* params) {
    boost::asio::co_spawn(
        io_,
        [&, method, params]() -> boost::asio::awaitable<void> {
          std::optional<JsonElement> element = Json(params);
          Result<AcpReply> reply = co_await connection_->RequestAsync(method, element);
          events.push_back("failed");
          replies.push_back(std::move(reply));
        },
        testing_support::FailTestOnException{method});
  };
  call("silence", "null");
  call("exit", "3");
  ASSERT_TRUE(WaitFor([&] { return replies.size() == 2; }, &io_));
  EXPECT_EQ(events, (std::vector<std::string>{"hook", "failed", "failed"}));
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().code, ChildProcessReason::kDisposed);
    EXPECT_EQ(reply.error().message, "ACP connection read loop ended with requests still pending.");
  }
  EXPECT_TRUE(connection_->TransportEnded());
  ASSERT_TRUE(WaitFor([&] { return loop_done_; }, &io_));
  // The end of the output can be noticed before the process has been reaped, so the exit code and
  // the cleared pid are checked only after this wait.
  Await([](AcpChildProcess& child) -> boost::asio::awaitable<void> { (void)co_await child.WaitForExitAsync(); }(*child_));
  EXPECT_EQ(child_->ExitCode(), 3);
  EXPECT_EQ(child_->Pid(), 0);

  // A send on the dead pipe fails and marks the transport ended again.
  events.clear();
  // The hook can run more than once for a single connection, so a handler for it has to tolerate
  // repeats.
  auto sent = AwaitInTest(io_, connection_->NotifyAsync("late", std::nullopt));
  ASSERT_TRUE(sent && sent->has_error());
  EXPECT_EQ(events, std::vector<std::string>{"hook"});
}

TEST_F(AcpConnectionTest, CancellationAndDisposalEndPendingRequests) {
  Start();
  // Cancelled before the call: nothing is written.
  CancelSource early;
  early.Cancel();
  Result<AcpReply> never = Request("echo", "1", early.Token());
  ASSERT_TRUE(never.has_error());
  EXPECT_TRUE(never.error().IsCancelled());

  // Cancelled while waiting: the late answer finds nothing pending.
  CancelSource late;
  std::optional<Result<AcpReply>> waiting;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        waiting = co_await connection_->RequestAsync("silence", std::nullopt, late.Token());
      },
      testing_support::FailTestOnException{"silence"});
  // Each check sends another "received" request, until the agent reports that the silent one has
  // reached it. Only then is the cancellation one of a request already written.
  ASSERT_TRUE(WaitFor([&] { return Received().size() >= 1; }, &io_));
  late.Cancel();
  ASSERT_TRUE(WaitFor([&] { return waiting.has_value(); }, &io_));
  EXPECT_TRUE(waiting->has_error() && waiting->error().IsCancelled());
  std::vector<std::string> received = Received();
  // The request cancelled before it was written had already taken id 1, so the first line the
  // agent ever saw carries id 2.
  EXPECT_EQ(received.front(), R"({"id":2,"method":"silence","jsonrpc":"2.0"})");

  // Disposal fails what is pending, once, and ends the read loop.
  std::optional<Result<AcpReply>> pending;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { pending = co_await connection_->RequestAsync("silence", std::nullopt); },
      testing_support::FailTestOnException{"pending"});
  // Runs what is ready, so that the request is pending by the time of the disposal. Without it the
  // coroutine would not have started yet and there would be nothing to fail.
  io_.poll();
  connection_->Dispose();
  connection_->Dispose();
  ASSERT_TRUE(WaitFor([&] { return pending.has_value() && loop_done_; }, &io_));
  ASSERT_TRUE(pending->has_error());
  EXPECT_EQ(pending->error().message, "Cannot access a disposed object.");
  // Closing the input of a disposed connection still has to complete.
  Await(connection_->CloseInputAsync());
}

// The agent leaves when its input ends, which ends its output and with it the read loop. It wrote
// nothing to stderr, so there are no diagnostics at all instead of an empty text.
TEST_F(AcpConnectionTest, ClosingInputEndsTheAgentAndLaterSendsFail) {
  Start();
  Await(connection_->CloseInputAsync());
  ASSERT_TRUE(WaitFor([&] { return loop_done_; }, &io_));
  auto sent = AwaitInTest(io_, connection_->NotifyAsync("late", std::nullopt));
  ASSERT_TRUE(sent && sent->has_error());
  EXPECT_TRUE(connection_->TransportEnded());
  EXPECT_EQ(child_->Diagnostics(), std::nullopt);
}

TEST_F(AcpConnectionTest, StandardErrorIsLoggedByLengthAndKeptAsATail) {
  Start();
  EXPECT_EQ(ResultOf("stderr", R"("warming up\n\nready\n")"), "null");
  // Standard error is read apart from the replies, so the text may come after the answer. "warming
  // up" alone is 10 characters and the joined text is 10 + 1 + 5 = 16, so a size above 11 means
  // both lines are in. The blank line between them is dropped.
  ASSERT_TRUE(WaitFor([&] { return child_->Diagnostics().has_value() && child_->Diagnostics()->size() > 11; }, &io_));
  EXPECT_EQ(child_->Diagnostics(), "warming up\nready");
  EXPECT_TRUE(log_.Contains("gemini stderr: 10 chars"));
  EXPECT_FALSE(log_.Contains("warming up"));
}

// With the switch on, the child's stderr is logged as text and not by length, and frames are
// logged in both directions.
TEST_F(AcpConnectionTest, FrameLoggingShowsEveryFrameOnlyWhenSwitchedOn) {
  Start(/*log_frames=*/true);
  EXPECT_EQ(ResultOf("stderr", R"("secret\n")"), "null");
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("gemini stderr: secret"); }, &io_));
  EXPECT_TRUE(log_.Contains(R"(ACP >>> {"id":1,"method":"stderr")"));
  EXPECT_TRUE(log_.Contains(R"(ACP <<< {"jsonrpc":"2.0","id":1,"result":null})"));
}

TEST_F(AcpConnectionTest, FramesAreNotLoggedWhenSwitchedOff) {
  Start(/*log_frames=*/false);
  EXPECT_EQ(ResultOf("echo", "1"), "1");
  EXPECT_FALSE(log_.Contains("ACP >>>"));
  EXPECT_FALSE(log_.Contains("ACP <<<"));
}

// The cap is 4096 UTF-16 units and the suffix counts the units left out: 5000 - 4096 = 904.
TEST(AcpDebugFrameLogTest, CutsAtUtf16UnitsWithoutSplittingACharacter) {
  EXPECT_EQ(AcpDebugFrameLog::Cap("short"), "short");
  EXPECT_EQ(AcpDebugFrameLog::Cap(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(AcpDebugFrameLog::Cap(std::string(5000, 'a')), std::string(4096, 'a') + "...[+904 chars truncated]");
  // U+1F600 is two units: at unit 4095 it does not fit and is not split.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 4095 + 2 + 1 = 4098 units in all. The emoji would end at 4097, so the cut falls before it and
  // 3 units are left out.
  EXPECT_EQ(AcpDebugFrameLog::Cap(std::string(4095, 'a') + emoji + "b"),
            std::string(4095, 'a') + "...[+3 chars truncated]");
  // Two-byte characters count one unit each.
  std::string accented;
  for (int i = 0; i < 4097; ++i) accented += "\xC3\xA9";
  // 4096 characters of two bytes are kept, hence 8192 bytes, and one character is left out.
  EXPECT_EQ(AcpDebugFrameLog::Cap(accented), accented.substr(0, 8192) + "...[+1 chars truncated]");
}

// Whole lines are dropped from the oldest on, counting the newline between them: 3000 + 1 + 2000
// is over 4096 and loses the first line, while 2000 + 1 + 2000 = 4001 fits. A single line over the
// limit is itself cut to 4096. With nothing captured the result is absent, not empty.
TEST(AcpStderrTailTest, KeepsTheNewestLinesWithinTheLimit) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"a", "b", "c"}, "a\nb\nc"},
      {{std::string(5000, 'x')}, std::string(4096, 'x')},
      {{std::string(3000, 'x'), std::string(2000, 'y')}, std::string(2000, 'y')},
      {{std::string(2000, 'x'), std::string(2000, 'y')}, std::string(2000, 'x') + "\n" + std::string(2000, 'y')},
      {{"old", std::string(5000, 'z')}, std::string(4096, 'z')},
  };
  for (const Case& c : cases) {
    AcpStderrTail tail;
    for (const std::string& line : c.lines) tail.Capture(line);
    EXPECT_EQ(tail.Joined(), c.expected);
  }
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// The outer object closes only with the last character, so no shorter prefix is complete JSON. The
// cuts also fall inside escapes, a surrogate pair and a number, and each must be refused with a
// reason.
TEST(AcpFrameTest, EveryTruncationOfAFrameIsRefusedCleanly) {
  const std::string frame =
      R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"title":"Edit \"a\"\u00e9\ud83d\ude00","n":-1.5e3},"options":[null,true,false]}})";
  const AcpFrame whole = ClassifyAcpFrame(frame);
  // The whole frame has to pass first, or the refusals below would prove nothing about the
  // cutting.
  ASSERT_EQ(whole.kind, AcpFrameKind::kRequest);
  EXPECT_EQ(whole.id->text(), "3");
  EXPECT_EQ(AcpJsonKindName(whole.method), "String");
  EXPECT_EQ(AcpJsonKindName(std::nullopt), "<absent>");
  for (size_t length = 0; length < frame.size(); ++length) {
    const AcpFrame cut = ClassifyAcpFrame(std::string_view(frame).substr(0, length));
    EXPECT_EQ(cut.kind, AcpFrameKind::kUnparseable) << length;
    EXPECT_FALSE(cut.failure.empty()) << length;
  }
}

}  // namespace
}  // namespace drav
