#pragma once

// The project's scripted agent as a real child, our connection on its
// streams and the read loop running on a test's loop: for the tests of what
// sits on the connection (model selection, the interaction bridge).

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "core/json/json.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "tests/support/acp_conversation_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/test_task.h"

namespace drav::testing_support {

class ScriptedAcpAgent {
 public:
  ScriptedAcpAgent() {
    SpawnRequest request{PythonInterpreter(), {std::string(DRAV_SOURCE_DIR) + "/tests/support/acp_scripted_agent.py"},
                         ChildEnvironment({}), ""};
    auto child =
        AcpChildProcess::Start(io_.get_executor(), request, SystemClock(), Logger("test.acp.child"), false, "test");
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_ = std::move(*child);
    connection_ = std::make_unique<AcpConnection>(child_->Child(), Logger("test.acp"), false);
    connection_->SetHandler(conversation_);
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
          co_await connection_->RunAsync(loop_cancel_.Token());
          loop_done_ = true;
        },
        FailTestOnException{"read loop"});
  }

  ~ScriptedAcpAgent() {
    if (connection_) connection_->Dispose();
    if (child_) Run(child_->DisposeAsync());
    WaitFor([&] { return loop_done_ || !connection_; }, &io_);
  }

  ScriptedAcpAgent(const ScriptedAcpAgent&) = delete;
  ScriptedAcpAgent& operator=(const ScriptedAcpAgent&) = delete;

  boost::asio::io_context& io() { return io_; }
  AcpConnection& connection() { return *connection_; }
  // The agent's requests are answered by `answer` from now on.
  void AnswerRequestsWith(ScriptedConversation::Requests answer) { conversation_->requests = std::move(answer); }

  template <typename T>
  std::optional<T> Await(boost::asio::awaitable<T> task) {
    return AwaitInTest(io_, std::move(task));
  }

  void Run(boost::asio::awaitable<void> task) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // The result text of a request, "rpc error <code>" or "failed: <message>".
  std::string ResultOf(std::string method, std::optional<std::string_view> params = std::nullopt) {
    std::optional<json::JsonElement> element;
    if (params) {
      auto parsed = json::ParseElement(*params);
      EXPECT_TRUE(parsed.has_value()) << *params;
      if (parsed) element = *parsed;
    }
    auto reply = Await(connection_->RequestAsync(std::move(method), element));
    if (!reply) return "no reply";
    if (!*reply) return "failed: " + reply->error().message;
    if ((*reply)->error) return "rpc error " + std::to_string((*reply)->error->code);
    return std::string((*reply)->result.text());
  }

  // The raw lines the agent received from us so far.
  std::vector<std::string> Received() {
    auto lines = json::Read<std::vector<std::string>>(ResultOf("received"));
    return lines ? *lines : std::vector<std::string>{};
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<AcpChildProcess> child_;
  std::shared_ptr<ScriptedConversation> conversation_ = std::make_shared<ScriptedConversation>();
  std::unique_ptr<AcpConnection> connection_;
  CancelSource loop_cancel_;
  bool loop_done_ = false;
};

}  // namespace drav::testing_support
