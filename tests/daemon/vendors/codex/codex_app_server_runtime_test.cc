// The Codex app-server runtime over the fake `codex app-server` child: what
// the child reads on its standard input is what Codex would, and what it
// answers drives the runtime. Every wait runs on the manual clock.

#include "daemon/vendors/codex/codex_app_server_runtime.h"
#include "core/harness/codex/codex_hook_trust.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/process/process_spawn.h"
#include "daemon/vendors/codex/codex_rpc_error.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/codex_interaction_relay_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::WaitFor;

// hooks/list answers: our three hooks, trusted or not.
std::string HooksList(const std::string& status, const std::string& hash = "h1") {
  // Builds one scripted reply with the keys k0 to k2, one for each event. Every hook gets the same
  // status and hash, so HooksList("untrusted", "") scripts hooks that have no hash to seed from.
  std::string hooks;
  const char* events[] = {"SessionStart", "Stop", "PermissionRequest"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) hooks += ",";
    hooks += R"({"key":"k)" + std::to_string(i) + R"(","eventName":")" + events[i] +
             R"(","command":"drav hook --codex","currentHash":")" + hash + R"(","trustStatus":")" + status + R"("})";
  }
  // Closes what the loop left open: the hooks array, its entry, the data array, then result, reply
  // and the step itself.
  return R"({"reply":{"result":{"data":[{"hooks":[)" + hooks + "]}]}}}";
}

// The replies are used up in the order of the runtime's requests: initialize, hooks/list,
// thread/start, skills/list. A test that adds steps after kStarted is scripting what follows those
// four.
const std::string kInit = R"({"reply":{"result":{}}})";
const std::string kTrusted = HooksList("trusted");
// The thread id is what later requests carry, and the model is what ResolvedModel gives back,
// whatever the launch asked for.
const std::string kThread = R"({"reply":{"result":{"thread":{"id":"th-1"},"model":"gpt-5.2"}}})";
const std::string kSkills = R"({"reply":{"result":{"data":[]}}})";
// Objects at namespace scope in one source file are initialized from top to bottom, so this has to
// stay below the four strings it joins.
const std::string kStarted = kInit + "," + kTrusted + "," + kThread + "," + kSkills;

// A step in which the child speaks unasked. Without an id the message is a notification, and the
// runtime owes it no answer. `params` is inserted as it stands and must be valid JSON.
std::string Send(const std::string& method, const std::string& params) {
  return R"({"send":{"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}}";
}

// Puts a real runtime on top of a scripted child process. Build writes the script and makes the
// runtime, Start launches it, and the log of the child's input then shows what was sent. Tests
// change launch_ before Build, because Build hands it over.
class CodexAppServerRuntimeTest : public ::testing::Test {
 protected:
  // These values come back in the expected requests: the version in clientInfo, the directory and
  // the sandbox in thread/start, and the writable roots in the sandbox policy of each turn/start.
  CodexAppServerRuntimeTest() {
    launch_.cwd = "/work/repo";
    launch_.sandbox = "workspace-write";
    launch_.approval = "never";
    launch_.writable_roots = {"/work/repo"};
    launch_.client_version = "0.146.0";
  }

  // A test need not dispose the runtime itself. One that has done so may leave the pointer set,
  // since a second disposal is allowed, or reset it, and then nothing is left to do.
  ~CodexAppServerRuntimeTest() override {
    if (runtime_) Dispose();
  }

  // `steps` is the body of a JSON array of steps, or a {"runs":[...]} object.
  // Inputs are sent at once unless `options` hold them for the first turn.
  void Build(const std::string& steps,
             CodexAppServerRuntimeOptions options = {.requires_source_claim_before_first_turn = false}) {
    // A list of steps is wrapped into an array for a single child. The "runs" form goes through
    // unchanged and holds one list for each launch, which a test with a restart needs.
    const std::string scenario = steps.starts_with("{\"runs\"") ? steps : "[" + steps + "]";
    testing_support::WriteText(dir_ / "scenario.json", scenario);
    CodexAppServerProgram program{
        .path = testing_support::PythonInterpreter(),
        .args = {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py", dir_ / "scenario.json",
                 dir_ / "stdin.log"},
        .environment = ChildEnvironment({}),
        .working_directory = ""};
    // The runtime gets something that starts children and not one started child, because seeding
    // the hook trust takes a second launch with other arguments.
    auto children = MakeShared<CodexAppServerProgramChildren>(io_.get_executor(), program, clock_,
                                                              Logger("codex-runtime-test"), false);
    // `options` is taken by value, so the logger can be set here whatever the caller passed.
    options.logger = Logger("codex-runtime-test");
    // The activity recorder is shared with the fixture, so a test can read the stages while the
    // runtime reports them. The relay is one without a bridge, which is the case the last test is
    // about.
    runtime_ = std::make_unique<CodexAppServerRuntime>(
        io_.get_executor(), launch_,
        CodexAppServerRuntimeParts{.children = children,
                                   .activity = activity_,
                                   .relay = MakeShared<testing_support::NoCodexInteractionRelay>()},
        clock_, std::move(options));
  }

  Result<void> Start() {
    // The optional is empty when the start did not finish within AwaitInTest. That fails the test
    // here and is turned into an error, so that callers always have a Result to look at.
    std::optional<Result<void>> started = AwaitInTest(io_, runtime_->StartAsync({}));
    EXPECT_TRUE(started.has_value());
    return started ? *started : Result<void>(Error::Make("test", "start did not finish"));
  }

  void Dispose() {
    // DisposeAsync yields nothing, so it is wrapped in a coroutine that returns true; an empty
    // result then means that it did not finish. The runtime is a parameter because the coroutine
    // frame keeps parameters, while a capture would live in the lambda object.
    EXPECT_TRUE(AwaitInTest(io_, [](CodexAppServerRuntime& runtime) -> asio::awaitable<bool> {
      co_await runtime.DisposeAsync();
      co_return true;
    }(*runtime_)));
  }

  // Every line the child read, in order.
  std::vector<std::string> Lines() const { return testing_support::ReadLines(dir_ / "stdin.log"); }

  // The methods of the requests the child read ("-" for an answer).
  std::vector<std::string> Methods() const {
    // Reads the log anew at each call, so the list grows while the child reads. "?" stands for a
    // line that does not parse, which keeps positions here equal to those in Lines.
    std::vector<std::string> methods;
    for (const std::string& line : Lines()) {
      Result<json::JsonElement> frame = json::ParseElement(line);
      methods.push_back(frame ? json::StringMemberOf(*frame, "method").value_or("-") : "?");
    }
    return methods;
  }

  // The params of the child's n-th line.
  std::string ParamsOf(size_t line) const {
    // `line` counts from zero, so after a plain start 0 to 3 are the start requests and 4 is the
    // next message. A line that is not there yet and a message without params both give an empty
    // string.
    const std::vector<std::string> lines = Lines();
    if (line >= lines.size()) return "";
    std::optional<json::JsonElement> params = json::MemberOf(*json::ParseElement(lines[line]), "params");
    // The params are compared as text, so the expected strings also fix the order of the members.
    return params ? std::string(params->text()) : "";
  }

  // One entry for each launch, holding that child's arguments as a JSON array; "[]" is a launch
  // without any. The number of entries is therefore the number of children that came up.
  std::vector<std::string> ChildArguments() const {
    std::vector<std::string> runs;
    std::istringstream text(testing_support::ReadText(dir_ / "stdin.log.argv"));
    for (std::string line; std::getline(text, line);) runs.push_back(line);
    return runs;
  }

  // Takes the envelopes out of the runtime's queue. A second call returns only newer ones, so a
  // test that polls has to collect them itself.
  std::vector<AcpEventEnvelope> QueuedEnvelopes() {
    std::vector<AcpEventEnvelope> envelopes;
    while (std::optional<AcpEventEnvelope> next = runtime_->TryReadEnvelope()) envelopes.push_back(*next);
    return envelopes;
  }

  testing_support::TempDir dir_;
  testing_support::ManualClock clock_;
  asio::io_context io_;
  // Declared before runtime_, like the clock and the loop. The runtime is the last member and is
  // destroyed first, while what it works with still exists.
  Shared<testing_support::RecordingAcpActivity> activity_ = MakeShared<testing_support::RecordingAcpActivity>();
  CodexAppServerLaunch launch_;
  std::unique_ptr<CodexAppServerRuntime> runtime_;
};

TEST_F(CodexAppServerRuntimeTest, StartsTheThreadAndHoldsThePromptUntilTheFirstTurnIsBegun) {
  // The effort and the model are deliberately not in the form that goes out: "MAX" is sent as
  // "xhigh", and "Default" names no concrete model and is left out of thread/start.
  launch_.initial_prompt = "fix the bug";
  launch_.effort = "MAX";
  launch_.model = "Default";
  // After the four start replies, the script answers turn/start, which the child sees only once
  // the prompt is released. It then plays the turn: started, the user's message echoed, the
  // agent's answer, completed.
  Build(kStarted + "," + R"({"reply":{"result":{"turn":{"id":"t1","status":"inProgress"}}}})" + "," +
        Send("turn/started", R"({"turn":{"id":"t1"}})") + "," +
        Send("item/completed", R"({"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"fix the bug"}]},"turnId":"t1"})") +
        "," + Send("item/completed", R"({"item":{"type":"agentMessage","id":"a1","text":"Done."}})") + "," +
        Send("turn/completed", R"({"turn":{"id":"t1","status":"completed"}})"),
        {.requires_source_claim_before_first_turn = true});
  ASSERT_TRUE(Start());

  // Four lines mean that the start requests have been read. The exact comparison of the methods
  // then shows that no turn/start slipped in among them.
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 4; }, &io_));
  EXPECT_EQ(Methods(), (std::vector<std::string>{"initialize", "hooks/list", "thread/start", "skills/list"}))
      << "the prompt waits for the first turn";
  // Compared as a whole line, and so this also fixes the first id as 1 and the place of "jsonrpc"
  // at the end.
  EXPECT_EQ(Lines()[0],
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"drav-daemon","version":"0.146.0"},)"
            R"("capabilities":{"optOutNotificationMethods":[]}},"jsonrpc":"2.0"})");
  EXPECT_EQ(ParamsOf(1), R"({"cwds":["/work/repo"]})");
  EXPECT_EQ(ParamsOf(2),
            R"({"cwd":"/work/repo","sandbox":"workspace-write","approvalPolicy":"never","approvalsReviewer":"user"})")
      << "a model that is not concrete is not sent";
  EXPECT_EQ(runtime_->ThreadId(), "th-1");
  EXPECT_EQ(runtime_->ResolvedModel(), "gpt-5.2");
  EXPECT_EQ(activity_->stages, (std::vector<std::string>{"spawned", "initialized", "thread_started"}));
  EXPECT_EQ(activity_->clears, 1);

  // The held prompt is released by this call and nothing else, so the fifth line can be put down
  // to it.
  ASSERT_TRUE(AwaitInTest(io_, [](CodexAppServerRuntime& runtime) -> asio::awaitable<bool> {
    co_await runtime.BeginFirstTurnAsync({});
    co_return true;
  }(*runtime_)));
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 5; }, &io_));
  EXPECT_EQ(Methods()[4], "turn/start");
  // The sandbox is spelled differently here: thread/start takes "workspace-write" as it was
  // launched, while a turn carries a policy object of type "workspaceWrite" with the roots. The
  // effort goes with the turn and was absent from thread/start.
  EXPECT_EQ(ParamsOf(4),
            R"({"threadId":"th-1","input":[{"type":"text","text":"fix the bug"}],)"
            R"("sandboxPolicy":{"type":"workspaceWrite","writableRoots":["/work/repo"]},)"
            R"("approvalPolicy":"never","approvalsReviewer":"user","effort":"xhigh"})");

  std::vector<AcpEventEnvelope> envelopes;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each poll empties the queue, and the two envelopes may arrive in different polls, so
        // they are gathered outside the condition.
        for (AcpEventEnvelope& e : QueuedEnvelopes()) envelopes.push_back(std::move(e));
        return envelopes.size() >= 2;
      },
      &io_));
  EXPECT_EQ(envelopes[0].kind, "user_message");
  EXPECT_EQ(envelopes[0].text, "fix the bug");
  EXPECT_EQ(envelopes[1].kind, "assistant_text");
  EXPECT_EQ(envelopes[1].text, "Done.");
  ASSERT_TRUE(AwaitInTest(io_, [](CodexAppServerRuntime& runtime) -> asio::awaitable<bool> {
    co_await runtime.WaitForTurnIdleAsync({});
    co_return true;
  }(*runtime_)));
  // The end of a turn is not the end of the session: the child is still there for the next input.
  EXPECT_FALSE(runtime_->Exited().IsDone());
}

TEST_F(CodexAppServerRuntimeTest, HookTrustIsSeededByOneRestartOrTheStartFails) {
  // The value expected after "-c" on the second launch. It pairs each hook key with the hash from
  // the first child's hooks/list reply, h1 for all three.
  const std::string seeded = R"(hooks.state={"k0"={trusted_hash="h1"},"k1"={trusted_hash="h1"},"k2"={trusted_hash="h1"}})";
  // `children` is the number of launches expected: 2 where seeding is tried and 1 where the start
  // gives up before that. No `failure` means that the start must succeed.
  struct Case {
    std::string name;
    std::string scenario;
    int children;
    std::optional<std::string> failure;
  };
  // Seeding is tried once. If the second child still reports the hooks as untrusted, or no longer
  // lists them, the start fails and there is no third launch. Hooks that are missing at first, or
  // that have no hash, cannot be cured by a restart, so those cases end with the first child.
  const std::vector<Case> cases = {
      {"seeded and trusted after the restart",
       R"({"runs":[[)" + kInit + "," + HooksList("untrusted") + "],[" + kInit + "," + kTrusted + "," + kThread + "," +
           kSkills + "]]}",
       2, std::nullopt},
      {"still untrusted after the restart",
       R"({"runs":[[)" + kInit + "," + HooksList("untrusted") + "],[" + kInit + "," + HooksList("untrusted") + "]]}",
       2, "codex app-server: hook-trust seeding did not take effect after restart."},
      {"missing after the restart",
       R"({"runs":[[)" + kInit + "," + HooksList("untrusted") + "],[" + kInit +
           R"(,{"reply":{"result":{"data":[]}}}]]})",
       2, "codex app-server: hook-trust seeding did not take effect after restart."},
      {"missing", kInit + R"(,{"reply":{"result":{"data":[]}}})", 1,
       "codex app-server: required hooks missing for events [SessionStart, Stop, PermissionRequest]."},
      {"untrusted without a hash", kInit + "," + HooksList("untrusted", ""), 1,
       "codex app-server: untrusted drav hooks cannot be seeded (no current hash): [k0, k1, k2]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::remove((dir_ / "stdin.log.argv").c_str());
    (void)std::remove((dir_ / "stdin.log").c_str());
    // The input and argument logs have been removed by now, so the counts below cover this case's
    // children alone.
    Build(c.scenario);
    Result<void> started = Start();
    // A successful start is compared as an empty message, which lets one line check both outcomes
    // and print the unexpected error.
    EXPECT_EQ(started ? std::string() : started.error().message, c.failure.value_or(""));
    EXPECT_EQ(runtime_->ChildrenStarted(), c.children);
    EXPECT_FALSE(runtime_->Exited().IsDone()) << "tearing the first child down signals no end";
    const std::vector<std::string> arguments = ChildArguments();
    // An assertion and not an expectation, because the entries are indexed below. It also checks
    // the runtime's own count against what the child processes wrote down.
    ASSERT_EQ(arguments.size(), static_cast<size_t>(c.children));
    EXPECT_EQ(arguments[0], "[]");
    // The first child always starts without arguments; the seeded trust is passed to the second
    // alone.
    if (c.children == 2) {
      std::vector<std::string> second;
      for (const json::JsonElement& argument : json::ArrayOf(*json::ParseElement(arguments[1])).value_or(
               std::vector<json::JsonElement>())) {
        second.push_back(json::StringOf(argument).value_or(""));
      }
      EXPECT_EQ(second, (std::vector<std::string>{"-c", seeded}));
    }
    if (c.failure && c.name == "missing") EXPECT_EQ(started.error().code, CodexHookTrustReason::kCodexHooksNotInstalled);
    // Disposal needs the loop to run, so it comes before the reset. Each case thus starts from a
    // fixture without a runtime or a child.
    Dispose();
    runtime_.reset();
  }
}

TEST_F(CodexAppServerRuntimeTest, AnOverloadedChildIsAskedAgainAfterTheFiveWaits) {
  std::string steps;
  // Six replies for five waits: the first request and one more after each wait. The numbered
  // messages show which reply the final error came from.
  for (int i = 0; i < 6; ++i) {
    if (i > 0) steps += ",";
    steps += R"({"reply":{"error":{"code":-32001,"message":"busy )" + std::to_string(i + 1) + R"("}}})";
  }
  Build(steps);
  auto started = std::make_shared<std::optional<Result<void>>>();
  // The start is spawned and not awaited, because it cannot finish until the test moves the clock.
  // The result lives behind a shared pointer, so the handler still has a place to write to if the
  // test body has already returned.
  asio::co_spawn(io_, runtime_->StartAsync({}),
                 [started](std::exception_ptr, Result<void> result) { *started = result; });
  for (std::chrono::milliseconds wait : {67ms, 134ms, 161ms, 228ms, 255ms}) {
    // The launch deadline waits throughout; the back-off beside it.
    ASSERT_TRUE(WaitFor([&] { return clock_.WaiterCount() > 1; }, &io_));
    // In the first round the child has been asked once: after 66 ms the count must still be 1, and
    // one more millisecond makes it 2. The clock may move only after the back-off has registered
    // with it, which is what the wait above ensures; otherwise the round would be measured from
    // the wrong moment.
    const size_t asked = Lines().size();
    clock_.Advance(wait - 1ms);
    // Lets whatever is due run first. Without it the count could not have changed yet, and the
    // check would prove nothing.
    testing_support::RunReadyHandlers(io_);
    EXPECT_EQ(Lines().size(), asked) << "asked again before " << wait.count() << " ms";
    clock_.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return Lines().size() == asked + 1; }, &io_)) << wait.count();
  }
  ASSERT_TRUE(WaitFor([&] { return started->has_value(); }, &io_));
  ASSERT_FALSE(**started);
  // After the sixth refusal the child's own error is handed to the caller, with message and code
  // kept.
  EXPECT_EQ((*started)->error().message, "busy 6");
  EXPECT_EQ(CodexRpcError::CodeOf((*started)->error()), -32001);
  // Nothing but initialize was sent: the start does not go on to hooks/list while it has no
  // answer.
  EXPECT_EQ(Methods(), std::vector<std::string>(6, "initialize"));
}

TEST_F(CodexAppServerRuntimeTest, ACompactionIsRecordedWithItsDispatchIdWhenItsTurnStarts) {
  // The empty reply answers thread/compact/start. The turn that follows does the compaction and
  // ends as "failed", so this also shows that `completed` is reached when the turn does not
  // succeed.
  Build(kStarted + R"(,{"reply":{"result":{}}},)" + Send("turn/started", R"({"turn":{"id":"c1"}})") + "," +
        Send("turn/completed", R"({"turn":{"id":"c1","status":"failed"}})"));
  ASSERT_TRUE(Start());
  const json::Guid dispatch = *json::Guid::Parse("6d1f4f8e-0a4b-4c55-9a5e-2f6a1b0c9d7e");
  CompactionStart compaction = runtime_->StartCompaction(dispatch);
  ASSERT_EQ(compaction.kind, CompactionStart::Kind::kStarted);
  // Both are dereferenced below, and so a start that did not provide them has to stop the test
  // here.
  ASSERT_TRUE(compaction.written && compaction.completed);
  ASSERT_TRUE(WaitFor([&] { return compaction.completed->IsDone(); }, &io_)) << ::testing::PrintToString(Methods());
  // The request went out successfully: `written` holds a result, and that result is no error.
  EXPECT_TRUE(compaction.written->Peek() && compaction.written->Peek()->has_value());
  EXPECT_EQ(Methods().back(), "thread/compact/start");
  EXPECT_EQ(ParamsOf(Lines().size() - 1), R"({"threadId":"th-1"})");
  std::vector<AcpEventEnvelope> envelopes = QueuedEnvelopes();
  // The compaction shows up as one user message with the text "/compact". The dispatch id given to
  // StartCompaction comes back on it, so the caller can match the two.
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].kind, "user_message");
  EXPECT_EQ(envelopes[0].text, "/compact");
  EXPECT_EQ(envelopes[0].dispatch_id, dispatch);
  // The timestamp is written with a numeric UTC offset, "+00:00" and not "Z".
  EXPECT_TRUE(envelopes[0].timestamp_iso && envelopes[0].timestamp_iso->ends_with("+00:00"));
}

TEST_F(CodexAppServerRuntimeTest, AChildThatDiesMidTurnFailsTheInputsItHeldAndEndsTheSession) {
  // The child reads one more line, the first turn/start, and exits with code 3 without answering.
  // Both inputs are then still open, one sent and one behind it.
  Build(kStarted + R"(,{"read":1},{"exit":3})");
  ASSERT_TRUE(Start());
  // Shared with the handlers, which may outlive a failed test's body.
  auto first = std::make_shared<std::optional<Result<void>>>();
  auto second = std::make_shared<std::optional<Result<void>>>();
  auto ended = std::make_shared<bool>(false);
  asio::co_spawn(io_, runtime_->SendUserInputAsync("one"), [first](std::exception_ptr, Result<void> r) { *first = r; });
  asio::co_spawn(io_, runtime_->SendUserInputAsync("two"),
                 [second](std::exception_ptr, Result<void> r) { *second = r; });
  // A third party waits for the end of the session. All three must be released by the child's
  // exit, since nothing advances the clock in this test.
  asio::co_spawn(io_, runtime_->WaitForEndAsync({}), [ended](std::exception_ptr) { *ended = true; });
  ASSERT_TRUE(WaitFor([&] { return first->has_value() && second->has_value() && *ended; }, &io_))
      << ::testing::PrintToString(Methods());
  ASSERT_FALSE(**first);
  ASSERT_FALSE(**second);
  // The second input fails too instead of waiting for a turn that can no longer come.
  EXPECT_EQ((*second)->error().message, "codex app-server connection ended with input still in flight.");
  EXPECT_EQ((*second)->error().subject, "CodexAppServerHostedAgentRuntime");
  EXPECT_TRUE(runtime_->Exited().IsDone());
  // The last line the child read is the turn/start it died on.
  EXPECT_EQ(Methods().back(), "turn/start");
}

TEST_F(CodexAppServerRuntimeTest, AGracefulStopInterruptsTheTurnAndWaitsAtMostFiveSeconds) {
  // The script answers turn/start and turn/interrupt but sends no turn/completed. The stop
  // therefore has to run into its time limit.
  Build(kStarted + R"(,{"reply":{"result":{"turn":{"id":"t1","status":"inProgress"}}}},)" +
        R"({"reply":{"result":{}}})");
  ASSERT_TRUE(Start());
  auto sent = std::make_shared<std::optional<Result<void>>>();
  asio::co_spawn(io_, runtime_->SendUserInputAsync("work"), [sent](std::exception_ptr, Result<void> r) { *sent = r; });
  // The input counts as sent once the turn is accepted, not when it ends. The stop thus begins
  // while turn t1 is still running.
  ASSERT_TRUE(WaitFor([&] { return sent->has_value(); }, &io_)) << ::testing::PrintToString(Methods());
  ASSERT_TRUE(**sent);
  auto stopped = std::make_shared<bool>(false);
  asio::co_spawn(io_, runtime_->RequestGracefulStopAsync(), [stopped](std::exception_ptr) { *stopped = true; });
  // Four start requests, the turn/start and the interrupt make six. The interrupt names the turn
  // by the id that the reply to turn/start gave.
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 6; }, &io_));
  EXPECT_EQ(Methods().back(), "turn/interrupt");
  EXPECT_EQ(ParamsOf(5), R"({"threadId":"th-1","turnId":"t1"})");
  // The stop must have registered its wait before the clock moves, or the five seconds would be
  // counted from a later moment.
  ASSERT_TRUE(WaitFor([&] { return clock_.WaiterCount() > 0; }, &io_));
  clock_.Advance(5s - 1ms);
  // Runs what is due at 4999 ms, so that a stop that ended too early would be seen by the check
  // below.
  testing_support::RunReadyHandlers(io_);
  EXPECT_FALSE(*stopped) << "the turn never completed: the stop waits its five seconds";
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return *stopped; }, &io_));
  // The child saw the end of its input and exits by itself.
  ASSERT_TRUE(WaitFor([&] { return runtime_->Exited().IsDone(); }, &io_));
  // Disposing twice must do no harm, even after the child has already gone. Afterwards there is no
  // process, and the pid reads 0.
  Dispose();
  Dispose();
  EXPECT_EQ(runtime_->Pid(), 0);
}

TEST_F(CodexAppServerRuntimeTest, WithoutAnApprovalBridgeTheChildsRequestsAreDeclined) {
  // After each request the child waits for one line before it sends the next, so the answers are
  // logged in the order of the ids 41, 42 and 43.
  Build(kStarted + "," +
        R"({"send":{"jsonrpc":"2.0","id":41,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","command":"rm -rf x"}}},{"read":1},)" +
        R"({"send":{"jsonrpc":"2.0","id":42,"method":"item/tool/requestUserInput","params":{}}},{"read":1},)" +
        R"({"send":{"jsonrpc":"2.0","id":43,"method":"mcpServer/elicitation/request","params":{}}},{"read":1})");
  ASSERT_TRUE(Start());
  // Four start requests and three answers. Asserting this first is what allows the log to be
  // sliced from its fifth line.
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 7; }, &io_));
  const std::vector<std::string> lines = Lines();
  // Each answer repeats the id of its request. The shape depends on the method: a command approval
  // is refused with "decision", the other two with "action".
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":41,"result":{"decision":"decline"}})",
                                      R"({"jsonrpc":"2.0","id":42,"result":{"action":"decline"}})",
                                      R"({"jsonrpc":"2.0","id":43,"result":{"action":"decline"}})"}));
}

}  // namespace
}  // namespace drav
