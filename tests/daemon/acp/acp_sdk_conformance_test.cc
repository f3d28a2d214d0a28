// Our ACP connection and records against an agent built on the official ACP
// SDK (tools/conformance, installed by scripts/install-peers).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/contracts/acp_records.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/acp_metrics.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_conversation_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/process_test_util.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using json::JsonElement;
using testing_support::AwaitInTest;

// The path hangs off the source tree named at build time, so the agent script is found whatever
// directory the test is run from.
const std::filesystem::path kConformanceDir = std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance";

// Writes the record to JSON text and parses that text back, so the agent is sent what the record's
// own serializer emits and not a hand-built copy. Neither step's result is checked before value(),
// so pass only records that are known to serialize.
template <class T>
JsonElement AsElement(const T& record) {
  return json::ParseElement(json::Write(record).value()).value();
}

TEST(AcpSdkConformanceTest, OurConnectionDrivesAnAgentOnTheOfficialSdk) {
  // This stands before anything is started because the node script below is built on the package
  // it names.
  DRAV_NEEDS(testing_support::MissingConformancePackage("@agentclientprotocol/sdk"));
  boost::asio::io_context io;
  SpawnRequest request{"node", {(kConformanceDir / "acp_agent.mjs").string()}, ChildEnvironment({}), ""};
  auto child = AcpChildProcess::Start(io.get_executor(), request, SystemClock(), Logger("test.acp.sdk"), false, "sdk");
  // A fatal check, since the next line dereferences the child.
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The connection is built on the child's process, so the child is declared first. Locals are
  // destroyed in reverse order, which makes the connection go before the process it talks to.
  AcpConnection connection((*child)->Child(), Logger("test.acp.sdk"), false);

  // The handler is in place before the read loop is spawned, so no message from the agent can be
  // read while there is nobody to take it.
  auto conversation = std::make_shared<testing_support::ScriptedConversation>();
  connection.SetHandler(conversation);
  std::vector<std::string> updates;
  conversation->notifications = [&](const AcpNotification& n) {
    EXPECT_EQ(n.method, "session/update");
    updates.push_back(std::string(n.params->text()));
  };
  std::vector<std::string> asked;
  // Each method name is recorded before the branches, so a request this handler does not serve
  // still shows up when the list is compared after the turn. Answers are returned as elements;
  // nullopt marks a method without an answer here.
  conversation->requests =
      [&](AcpRequest r, CancelToken) -> boost::asio::awaitable<Result<std::optional<JsonElement>>> {
        asked.push_back(*r.method);
        if (r.method == "session/request_permission") {
          auto params = json::Read<SessionRequestPermissionParams>(r.params->text());
          // EXPECT and not ASSERT: this body is a coroutine, and the fatal macros use a plain
          // return, which a coroutine may not contain.
          EXPECT_TRUE(params.has_value());
          EXPECT_EQ(params->options.at(0).kind, "allow_once");
          // The second value is the id of the chosen option. It must come back as optionId "allow"
          // in what the agent reports at the end of the turn.
          co_return AsElement(PermissionOutcomeResult{PermissionOutcomeDto{"selected", "allow"}});
        }
        if (r.method == "elicitation/create") {
          auto params = json::Read<ElicitationCreateParams>(r.params->text());
          EXPECT_EQ(params->mode, "form");
          ElicitationResponse answer;
          answer.action_name = "accept";
          // The value is parsed from text so that it travels as the number 7. The agent's report
          // is later searched for n with 7, not with a quoted "7".
          answer.content = json::Map<JsonElement>{{"n", json::ParseElement("7").value()}};
          co_return AsElement(answer);
        }
        co_return std::nullopt;
      };
  bool loop_done = false;
  // Spawning only queues the loop. It advances while io is being run, which is why every later
  // wait is handed io.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await connection.RunAsync();
        loop_done = true;
      },
      testing_support::FailTestOnException{"read loop"});

  // Sends one request and waits for its reply. The reply is wrapped twice and both layers must be
  // filled; otherwise the failure is recorded and a blank AcpReply is returned, so nothing empty
  // is dereferenced. An error answered by the agent still counts as a reply here, so callers look
  // at error themselves.
  auto call = [&](std::string method, std::optional<JsonElement> params) {
    auto reply = AwaitInTest(io, connection.RequestAsync(std::move(method), std::move(params)));
    EXPECT_TRUE(reply.has_value() && reply->has_value());
    return reply && reply->has_value() ? **reply : AcpReply{};
  };

  // The protocol wants initialize first, then a session, then prompts in that session, so these
  // calls cannot be reordered.
  AcpReply initialized = call("initialize", AsElement(OurInitializeParams()));
  ASSERT_FALSE(initialized.error) << initialized.error->message.value_or("");
  auto result = json::Read<InitializeResult>(initialized.result.text());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->protocol_version, 1);
  EXPECT_TRUE(result->agent_capabilities && result->agent_capabilities->load_session);

  // The arguments are left unset on purpose of the check below: the agent must still see the
  // member, as an empty args array.
  AcpMcpServerSpec server;
  server.name = "drav-review-context";
  server.command = "/usr/bin/true";
  server.env = {AcpMcpServerEnvVar{"TOKEN", "x"}};
  AcpReply session = call("session/new", AsElement(SessionNewParams{"/tmp", {server}, std::nullopt}));
  ASSERT_FALSE(session.error) << session.error->message.value_or("");
  // The whole text is compared, which also fixes the id "session-1" that the prompt below uses.
  EXPECT_EQ(session.result.text(), R"({"sessionId":"session-1"})");

  // The agent sends its own two requests while this call is still waiting. The read loop answers
  // them meanwhile, so asked and updates are complete once the reply is here.
  AcpReply turn = call("session/prompt", AsElement(SessionPromptParams{"session-1", {PromptContentBlock{"text", "hi"}}}));
  ASSERT_FALSE(turn.error) << turn.error->message.value_or("");
  EXPECT_EQ(turn.result.text(), R"({"stopReason":"end_turn"})");
  EXPECT_EQ(asked, (std::vector<std::string>{"session/request_permission", "elicitation/create"}));
  // Fatal because both entries are indexed below. The first update echoes the prompt, the second
  // carries what the agent received.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[0].find("echo: hi"), std::string::npos);
  // What the SDK read of our answers and of our initialize and session/new.
  for (const char* fragment :
       {R"(\"permission\":{\"outcome\":{\"outcome\":\"selected\",\"optionId\":\"allow\"}})",
        R"(\"form\":{\"action\":\"accept\",\"content\":{\"n\":7}})",
        R"(\"clientCapabilities\":{\"fs\":{\"readTextFile\":false,\"writeTextFile\":false},\"terminal\":false)",
        // The SDK's schema puts the members of a server in its own order.
        R"(\"mcpServers\":[{\"args\":[],\"command\":\"/usr/bin/true\",\"env\":[{\"name\":\"TOKEN\",\"value\":\"x\"}],\"name\":\"drav-review-context\"}])"}) {
    // The report is JSON text held inside a JSON string, so its quotes are escaped in the raw
    // update. That is why the fragments spell a backslash before each quote, as in {\"n\":7}.
    EXPECT_NE(updates[1].find(fragment), std::string::npos) << fragment << "\n" << updates[1];
  }

  // JSON-RPC reserves -32601 for a method that is not found. The error arrives as an ordinary
  // reply, and the connection stays usable for the next call.
  AcpReply unserved = call("session/unknown", std::nullopt);
  ASSERT_TRUE(unserved.error);
  EXPECT_EQ(unserved.error->code, -32601);

  // The session id is a number and the prompt is absent, so the parameters fail the agent's
  // schema. JSON-RPC's code for that is -32602, and the message and data must survive our reading
  // of the error.
  AcpReply invalid = call("session/prompt", json::ParseElement(R"({"sessionId":5})").value());
  ASSERT_TRUE(invalid.error);
  EXPECT_EQ(invalid.error->code, -32602);
  EXPECT_FALSE(invalid.error->message.value_or("").empty());
  EXPECT_TRUE(invalid.error->data.has_value());

  // The read loop's coroutine refers to the connection and to loop_done, both locals of this test,
  // so its end is awaited before they go out of scope.
  connection.Dispose();
  testing_support::WaitFor([&] { return loop_done; }, &io);
  // Disposal of the child is a coroutine too, so it needs io to be run until the flag is set.
  bool disposed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await (*child)->DisposeAsync();
        disposed = true;
      },
      testing_support::FailTestOnException{"dispose"});
  EXPECT_TRUE(testing_support::WaitFor([&] { return disposed; }, &io));
}

// The interaction bridge answers the SDK agent's requests: an "edit" preset
// approves its edit, and its integer form cannot be shown to a person, so it
// is cancelled before anyone is asked. The SDK reads both answers.
TEST(AcpSdkConformanceTest, TheBridgesAnswersReadAsTheSdkExpects) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@agentclientprotocol/sdk"));
  boost::asio::io_context io;
  SpawnRequest request{"node", {(kConformanceDir / "acp_agent.mjs").string()}, ChildEnvironment({}), ""};
  auto child = AcpChildProcess::Start(io.get_executor(), request, SystemClock(), Logger("test.acp.sdk"), false, "sdk");
  ASSERT_TRUE(child.has_value()) << child.error().message;
  AcpConnection connection((*child)->Child(), Logger("test.acp.sdk"), false);
  auto conversation = std::make_shared<testing_support::ScriptedConversation>();
  connection.SetHandler(conversation);
  std::vector<std::string> updates;
  conversation->notifications = [&](const AcpNotification& n) { updates.push_back(std::string(n.params->text())); };

  // Nobody is asked in this test: a request would fail.
  auto route = MakeShared<testing_support::ScriptedInteractionRoute>();
  testing_support::RecordingReaper reaper;
  // A reference into the route, not a copy, so notices added during the turn are seen by the
  // checks below.
  const std::vector<AcpAutoApprovalNotice>& notices = route->notices;
  AcpInteractionBridge::Options options{.route = route};
  options.agent_id = "agent-sdk";
  options.logger = Logger("test.acp.sdk");
  options.preset = AcpPermissionPresets::Edit();
  // The options are moved into the bridge, so they must be filled in completely before this line.
  AcpInteractionBridge bridge(std::move(options), reaper);
  // The lambda hands back the bridge's awaitable unchanged and holds the bridge by reference, so
  // the bridge has to live until the read loop has stopped.
  conversation->requests = [&](AcpRequest r, CancelToken cancel) { return bridge.HandleAsync(std::move(r), cancel); };
  bool loop_done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await connection.RunAsync();
        loop_done = true;
      },
      testing_support::FailTestOnException{"read loop"});
  auto call = [&](std::string method, std::optional<JsonElement> params) {
    auto reply = AwaitInTest(io, connection.RequestAsync(std::move(method), std::move(params)));
    EXPECT_TRUE(reply.has_value() && reply->has_value());
    return reply && reply->has_value() ? **reply : AcpReply{};
  };

  // The counter may already have been raised by other tests in the process, so its value is taken
  // before the turn and only the difference of one is checked.
  const uint64_t unsupported = AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", "unsupported_type");
  ASSERT_FALSE(call("initialize", AsElement(OurInitializeParams())).error);
  ASSERT_FALSE(call("session/new", AsElement(SessionNewParams{"/tmp", {}, std::nullopt})).error);
  AcpReply turn = call("session/prompt", AsElement(SessionPromptParams{"session-1", {PromptContentBlock{"text", "hi"}}}));
  ASSERT_FALSE(turn.error) << turn.error->message.value_or("");
  // Both answers must come from the bridge alone: the approval leaves a notice and the form raises
  // the counter, but neither reaches the route as a question.
  EXPECT_TRUE(route->asked.empty());
  ASSERT_EQ(notices.size(), 1u);
  // The first value is the agent_id put into the options above, and the second is the id of the
  // session opened for this turn.
  EXPECT_EQ(notices[0], (AcpAutoApprovalNotice{"agent-sdk", "session-1", "Edit README.md", "edit", "edit", "call_1"}));
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", "unsupported_type"), unsupported + 1);
  ASSERT_EQ(updates.size(), 2u);
  for (const char* fragment : {R"(\"permission\":{\"outcome\":{\"outcome\":\"selected\",\"optionId\":\"allow\"}})",
                               R"(\"form\":{\"action\":\"cancel\"})"}) {
    // The cancelled form closes right after its action, so the match also proves that no content
    // was sent along with it.
    EXPECT_NE(updates[1].find(fragment), std::string::npos) << fragment << "\n" << updates[1];
  }

  // Same order as in the first test. Here the running loop can also reach the bridge through the
  // handler, one more reason to stop it first.
  connection.Dispose();
  testing_support::WaitFor([&] { return loop_done; }, &io);
  bool disposed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await (*child)->DisposeAsync();
        disposed = true;
      },
      testing_support::FailTestOnException{"dispose"});
  EXPECT_TRUE(testing_support::WaitFor([&] { return disposed; }, &io));
}

}  // namespace
}  // namespace drav
