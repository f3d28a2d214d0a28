// Our hub client and test server against the official JavaScript
// implementation (tools/conformance, installed by scripts/install-peers).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "core/async/spawn.h"
#include "core/signalr/hub_connection.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

extern char** environ;

namespace drav::signalr {
namespace {

using namespace std::chrono_literals;
using test_server::CountMessages;
using test_server::InvocationAnswer;
using test_server::ServerRecords;

const std::filesystem::path kConformanceDir = std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance";

TEST(SignalRConformanceTest, OfficialClientTalksToOurTestServer) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@microsoft/signalr"));
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.AnswerInvocations("Echo", [](const HubMessage& m) { return InvocationAnswer{m.arguments.at(1), {}}; });
  server.AnswerInvocations("Fail", [](const HubMessage&) { return InvocationAnswer{{}, "Boom: \"verbatim\""}; });

  auto client = std::async(std::launch::async, [&] {
    return testing_support::RunChild({"/usr/bin/env", "node", (kConformanceDir / "official_client.js").string(),
                                      server.hub_url()});
  });
  auto deadline = testing_support::kHubTestDeadline;
  ASSERT_TRUE(server.WaitFor([](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, "Ready") == 1; },
                             deadline));
  server.InvokeClient("Notify", {R"("note")", "2.50"});
  std::string id = server.InvokeClient("Compute", {"21"}, true);
  ASSERT_TRUE(server.WaitFor(
      [&](const ServerRecords& r) {
        return CountMessages(r, MessageType::kInvocation, "NotifySeen") == 1 && CountMessages(r, MessageType::kPing) > 0 &&
               std::any_of(r.messages.begin(), r.messages.end(),
                           [&](const auto& m) { return m.message.invocation_id == id; });
      },
      deadline));
  server.CloseConnections();
  testing_support::ChildResult result = client.get();
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  EXPECT_NE(result.stdout_text.find(R"({"event":"echo","result":{"n":1.5}})"), std::string::npos) << result.stdout_text;
  EXPECT_NE(result.stdout_text.find(R"(Boom: \"verbatim\")"), std::string::npos) << result.stdout_text;
  EXPECT_NE(result.stdout_text.find(R"({"event":"closed","error":null})"), std::string::npos) << result.stdout_text;

  ServerRecords records = server.Records();
  auto completion = std::find_if(records.messages.begin(), records.messages.end(),
                                 [&](const auto& m) { return m.message.invocation_id == id; });
  EXPECT_EQ(completion->message.result, "42");
  ASSERT_EQ(records.negotiations.size(), 1u);
  EXPECT_EQ(records.negotiations[0].authorization, "Bearer conformance-token");
}

// A child with its standard output on a pipe that the test reads line by line.
class NodeHub {
 public:
  NodeHub() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = (kConformanceDir / "node_hub.js").string();
    char* argv[] = {const_cast<char*>("/usr/bin/env"), const_cast<char*>("node"), script.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/usr/bin/env", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~NodeHub() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }

  // The next line, or none at the deadline or the end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    bool ended = false;
    // Reads what the output holds now; true once a whole line or the end is in.
    auto line_or_end = [&] {
      while (buffer_.find('\n') == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
          ended = true;
          return true;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      return true;
    };
    if (!testing_support::WaitUntil(line_or_end, timeout) || ended) return std::nullopt;
    const size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Everything it prints until it exits, and its exit code.
  std::pair<std::string, int> Finish() {
    std::string rest;
    while (auto line = ReadLine(testing_support::kHubTestDeadline)) rest += *line + "\n";
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return {rest, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

TEST(SignalRConformanceTest, OurClientTalksToAHubBuiltOnTheOfficialProtocolClasses) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@microsoft/signalr"));
  NodeHub node;
  auto first = node.ReadLine(testing_support::kHubTestDeadline);
  ASSERT_TRUE(first && first->starts_with(R"({"port":)")) << first.value_or("no output");
  std::string port = first->substr(8, first->size() - 9);

  testing_support::ManualClock time;  // outlives the loop and the hub
  testing_support::LoopThread loop;
  HubConnectionOptions options{.url = "http://127.0.0.1:" + port + "/hubs/sessions"};
  auto hub = std::make_unique<HubConnection>(loop.executor(), std::move(options),
                                             MakeShared<testing_support::FixedAccessToken>("node-token"), time);
  std::promise<std::optional<Error>> closed;
  hub->OnClosed([&](const std::optional<Error>& reason) { closed.set_value(reason); });
  hub->On("Compute", 1, [](HubArguments args) -> boost::asio::awaitable<std::string> {
    co_return std::to_string(2 * std::stoi(args[0]));
  });
  std::vector<std::string> notified;
  hub->On("Notify", 2, [&](HubArguments args) {
    notified = args;
    auto self = hub.get();
    Spawn(loop.executor(), "notify seen", [](HubConnection* hub, HubArguments args) -> boost::asio::awaitable<void> {
      co_await hub->SendAsync("NotifySeen", std::move(args));
    }(self, args));
  });

  auto outcome = loop.Run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto started = co_await hub->StartAsync();
    if (!started) co_return std::vector<std::string>{"start: " + started.error().message};
    auto echoed = co_await hub->InvokeAsync("Echo", {R"("hi")", R"({"n":1.5})"});
    seen.push_back(echoed ? *echoed : "error: " + echoed.error().message);
    auto failed = co_await hub->InvokeAsync("Fail", {});
    seen.push_back(failed ? *failed : "error: " + failed.error().message);
    co_return seen;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{R"({"n":1.5})", R"(error: Boom: "verbatim" \ text)"}));
  time.Advance(kDefaultKeepAliveInterval);  // one keep-alive ping
  // "Ready" waits for the ping to arrive: a message that left first would
  // make the ping needless.
  std::string before_ready;
  while (before_ready.find(R"({"type":6})") == std::string::npos) {
    auto line = node.ReadLine(testing_support::kHubTestDeadline);
    ASSERT_TRUE(line) << before_ready;
    before_ready += *line + "\n";
  }
  auto sent =
      loop.Run([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await hub->SendAsync("Ready", {}); });
  ASSERT_TRUE(sent);

  auto closed_future = closed.get_future();
  ASSERT_EQ(closed_future.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  EXPECT_FALSE(closed_future.get());
  auto [after_ready, exit_code] = node.Finish();
  const std::string log = before_ready + after_ready;
  EXPECT_EQ(exit_code, 0) << log;
  loop.Do([&] {
    EXPECT_EQ(notified, (std::vector<std::string>{R"("from node")", R"({"k":[1,2]})"}));
    hub.reset();
  });
  for (const char* expected : {R"("query":"?negotiateVersion=1","authorization":"Bearer node-token")",
                               R"("authorization":"Bearer node-token","tokenInQuery":false)",
                               R"("request":{"protocol":"json","version":1})", R"({"type":6})",
                               R"({"type":3,"invocationId":"h1","result":42})"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

}  // namespace
}  // namespace drav::signalr
