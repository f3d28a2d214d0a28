/*
 * Drives CodexAppServerRpc against a Python script that plays the server: a test writes a
 * scenario, the script answers from it and logs the lines it reads. Run performs a whole exchange,
 * from start through `initialize` and one request to disposal, and hands back both results; the
 * tests compare these and, where it matters, the logged lines. The coroutines run on the fixture's
 * io_context, each awaited to its end before the next begins. A separate test starts a small
 * script in the place of `codex` to see which arguments, environment and directory the child
 * receives.
 */
#include "core/harness/codex/codex_app_server_rpc.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "core/base/brindaval_version.h"
#include "core/json/writer.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// Both results start as a success holding a default element. When Run stops early, `request`
// therefore looks like a success, and a test must check `initialize` before trusting it.
struct Answers {
  Result<json::JsonElement> initialize = json::JsonElement();
  Result<json::JsonElement> request = json::JsonElement();
};

// Turns success and failure into one comparable string: the JSON text of a result, or for example
// `error call_failed: no ()`.
std::string Outcome(const Result<json::JsonElement>& result) {
  if (!result) return "error " + result.error().code + ": " + result.error().message;
  return std::string(result->text());
}

// A final newline adds no empty entry: `a\nb\n` and `a\nb` both give two lines. Without a newline
// the length passed to `substr` is far too large, and `substr` cuts it at the end of the text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class CodexAppServerRpcTest : public ::testing::Test {
 protected:
  // The scenario is written before the start because the script gets its path as an argument. A
  // failed start is recorded as a test failure and returned as null, which the caller must check.
  std::unique_ptr<ManagedChildProcess> StartFake(const std::string& scenario) {
    testing_support::WriteText(dir_ / "scenario.json", scenario);
    SpawnRequest request;
    request.file_name = testing_support::PythonInterpreter();
    request.args = {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py", dir_ / "scenario.json",
                    dir_ / "stdin.log"};
    request.environment = ChildEnvironment({});
    request.pipe_stdin = true;
    auto child = ManagedChildProcess::Start(io_.get_executor(), request, SystemClock(), [](std::string_view) {});
    EXPECT_TRUE(child.has_value()) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }

  // `initialize`, then one request with a parameter, against the scenario.
  // The child is killed at the end, so a test that reads what the child read
  // names how many lines it must have logged first.
  Answers Run(const std::string& scenario, size_t lines_read_before_kill = 0) {
    std::unique_ptr<ManagedChildProcess> child = StartFake(scenario);
    if (!child) return {};
    CodexAppServerRpc rpc(*child, CancelToken());
    Answers answers;
    answers.initialize = *AwaitInTest(io_, rpc.InitializeAsync());
    // Writes just the members; the braces of `params` come from the rpc, as the logged line
    // `"params":{"refreshToken":false}` shows.
    const CodexAppServerRpc::MemberWriter params = [](json::Writer& writer) {
      writer.Name("refreshToken");
      writer.Bool(false);
    };
    if (answers.initialize) answers.request = *AwaitInTest(io_, rpc.RequestAsync("account/read", params));
    if (lines_read_before_kill > 0) {
      // Must come before the disposal. An answer to the request can arrive while the script has
      // not yet read lines the rpc sent it in the meantime.
      EXPECT_TRUE(testing_support::WaitUntil([&] { return Sent().size() >= lines_read_before_kill; }))
          << Sent().size();
    }
    // The lambda object lives until the end of this statement, and the coroutine has finished by
    // then, so its captured references stay valid.
    AwaitInTest(io_, [&]() -> asio::awaitable<bool> {
      co_await child->DisposeAsync();
      co_return true;
    }());
    return answers;
  }

  std::vector<std::string> Sent() const { return Lines(testing_support::ReadText(dir_ / "stdin.log")); }

  asio::io_context io_;
  testing_support::TempDir dir_;
};

TEST_F(CodexAppServerRpcTest, NumbersRequestsFromOneAndReturnsTheirResults) {
  const Answers answers = Run(R"([{"reply": {"result": {"userAgent": "codex"}}},
                                  {"reply": {"result": {"account": {"type": "chatgpt"}}}}])");
  EXPECT_EQ(Outcome(answers.initialize), R"({"userAgent":"codex"})");
  EXPECT_EQ(Outcome(answers.request), R"({"account":{"type":"chatgpt"}})");
  // Whole lines are compared, so the order of members and the absence of spaces count. The version
  // is taken from the program, so a new one does not break the test.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"drav",)"
                        R"("version":")" + std::string(BrindavalVersion::Current()) + R"("}}})",
                        R"({"jsonrpc":"2.0","id":2,"method":"account/read","params":{"refreshToken":false}})"}));
}

// What the second request answers for each way the server may reply.
TEST_F(CodexAppServerRpcTest, ResponsesAndFailures) {
  // The message is trimmed first and then cut: of two spaces, 250 letters and two spaces, 200
  // letters remain, and the code is added after the cut.
  const std::string long_message = "  " + std::string(250, 'm') + "  ";
  // `second_step` is pasted into the scenario after a successful `initialize` and may hold several
  // steps. `outcome` is the whole text expected, or its beginning for the line that is no JSON.
  struct Case {
    std::string name;
    std::string second_step;
    std::string outcome;
  };
  // An `error` that is no object is ignored and the result counts; a reply with neither is a
  // success with empty text. In the last case an old id, the id as a string, a missing id and an
  // array are all passed over until the reply whose `{id}` the script fills in.
  const std::vector<Case> cases = {
      {"error with a message", R"({"reply": {"error": {"code": -32600, "message": " bad request "}}})",
       "error call_failed: bad request (-32600)"},
      {"error without a message", R"({"reply": {"error": {"code": -32600}}})", "error call_failed: error -32600"},
      {"error without a code", R"({"reply": {"error": {"message": "no"}}})", "error call_failed: no ()"},
      {"long message cut", R"({"reply": {"error": {"code": 1, "message": ")" + long_message + R"("}}})",
       "error call_failed: " + std::string(200, 'm') + " (1)"},
      {"error that is no object", R"({"reply": {"error": "text", "result": 5}})", "5"},
      {"no result", R"({"reply": {}})", ""},
      {"exit before answering", R"({"read": 1}, {"exit": 0})", "error io: codex app-server closed its output"},
      {"a line that is no JSON", R"({"read": 1}, {"raw": "{not json"})", "error invalid"},
      {"lines of others skipped",
       R"({"reply_raw": ["[1,2]", "{\"id\":1,\"result\":\"late\"}", "{\"id\":\"2\",\"result\":\"text id\"}",
                         "{\"result\":\"no id\"}", "{\"id\":{id},\"result\":\"mine\"}"]})",
       R"("mine")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answers answers = Run(R"([{"reply": {"result": {}}}, )" + c.second_step + "]");
    // A failed `initialize` would leave the request at its default success and hide the real
    // cause.
    ASSERT_TRUE(answers.initialize) << answers.initialize.error().message;
    const std::string outcome = Outcome(answers.request);
    // Compares the beginning; the length check below turns this into an exact match for the cases
    // other than the broken line.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    if (c.name != "a line that is no JSON") EXPECT_EQ(outcome.size(), c.outcome.size()) << outcome;
  }
}

TEST_F(CodexAppServerRpcTest, ServerRequestsAreRefusedAndTheWaitGoesOn) {
  // The 4 lines to wait for are `initialize`, `account/read` and the two refusals. The
  // notification without an id gets no answer.
  const Answers answers = Run(R"([{"reply": {"result": {}}},
      {"reply_raw": ["{\"method\":\"item/tool/requestUserInput\",\"id\":9,\"params\":{}}",
                     "{\"method\":\"account/updated\",\"params\":{}}",
                     "{\"method\":\"ask\",\"id\":\"x-1\"}",
                     "{\"id\":{id},\"result\":true}"]}])",
                                    4);
  EXPECT_EQ(Outcome(answers.request), "true");
  // A refusal returns the id in the type it came in: 9 stays a number and `x-1` a string.
  const std::vector<std::string> expected_tail = {
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: item/tool/requestUserInput"}})",
      R"({"jsonrpc":"2.0","id":"x-1","error":{"code":-32601,"message":"Method not found: ask"}})"};
  const std::vector<std::string> sent = Sent();
  // Stops here on a wrong count, since the range below begins at the third line.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()), expected_tail);
}

TEST(CodexAppServerTest, StartInfoReachesExactlyTheAccountAskedAbout) {
  testing_support::TempDir dir;
  const std::string fake = dir / "codex";
  // Prints four lines, its arguments, two variables and its directory, in the order the loop below
  // reads them.
  testing_support::WriteText(fake, "#!" + testing_support::PythonInterpreter() +
                                       "\nimport os, sys\n"
                                       "print(' '.join(sys.argv[1:]))\n"
                                       "print(os.environ.get('CODEX_HOME', '<none>'))\n"
                                       "print(os.environ.get('DRAV_SKIP', '<none>'))\n"
                                       "print(os.getcwd())\n");
  ::chmod(fake.c_str(), 0700);
  // The Codex home that belongs to the home directory given to StartInfo.
  const std::string default_home = dir / "home/.codex";
  const std::string work = dir / "run";
  std::filesystem::create_directories(work);
  struct Case {
    std::optional<std::string> account;
    std::string codex_home;
  };
  // Without an account the child inherits the variable set in this process. The default home is
  // recognised even when spelled with `..` and a trailing slash, and the variable is then removed;
  // another account sets it to its own directory.
  const std::vector<Case> cases = {
      {std::nullopt, "/daemon/own/home"},
      {default_home, "<none>"},
      {dir / "home/.codex/../.codex/", "<none>"},
      {dir / "accounts/work", dir / "accounts/work"},
  };
  ::setenv("CODEX_HOME", "/daemon/own/home", 1);
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account.value_or("no account"));
    auto child = ManagedChildProcess::Start(io.get_executor(), CodexAppServer::StartInfo(fake, c.account, dir / "home", work),
                                            SystemClock(), [](std::string_view) {});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
      // Each level is checked before it is opened, as an output that has ended leaves no line to
      // take the text from.
      auto line = AwaitInTest(io, (*child)->ReadLineAsync());
      ASSERT_TRUE(line && *line && **line);
      lines.push_back((**line)->text);
    }
    // The test sets no DRAV_SKIP itself; the child must see `1` whatever the account.
    EXPECT_EQ(lines, (std::vector<std::string>{"app-server", c.codex_home, "1", work}));
    AwaitInTest(io, [&]() -> asio::awaitable<bool> {
      co_await (*child)->DisposeAsync();
      co_return true;
    }());
  }
  ::unsetenv("CODEX_HOME");
}

}  // namespace
}  // namespace drav
