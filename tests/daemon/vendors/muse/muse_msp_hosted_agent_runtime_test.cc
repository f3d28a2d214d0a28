/*
 * Drives the Muse hosted agent runtime against a real child process, a Python relay script, and
 * checks what the runtime sends, how it settles and what it logs. The test appends host lines to a
 * control file, and the runtime's own output is read back from a log file, so the two files stand
 * in for the two directions of the conversation. Deadlines run on a manual clock that the tests
 * advance, while polling and quiet periods use real time on one io_context. Start must come before
 * Ready, and Ready leaves three lines in the log, so a test's own traffic begins at index 3.
 */
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using json::JsonElement;
using namespace std::chrono_literals;

constexpr std::string_view kMinted = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Asks the person: each request waits until the test answers it, or its
// prompt is cancelled.
class HeldInteractionRoute final : public IAcpInteractionRoute {
 public:
  // One prompt put to the person. The answer slot is shared between this record and the coroutine
  // waiting on it, so the test can fill it from outside. An empty slot means the prompt is still
  // open.
  struct Ask {
    AcpInteractionRequest request;
    std::shared_ptr<std::optional<Result<AcpInteractionDecision>>> answer;
    bool cancelled = false;
  };
  asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                          CancelToken cancel) override {
    auto answer = std::make_shared<std::optional<Result<AcpInteractionDecision>>>();
    asks.push_back(Ask{std::move(request), answer});
    // The position is kept instead of a reference, because a later request pushes onto asks and
    // may move its elements while this coroutine is suspended.
    const size_t index = asks.size() - 1;
    // Polls on a real 5 ms timer, so the manual clock has no effect here. The answer is tested
    // before the cancel token, so a prompt that is both answered and cancelled between two polls
    // returns its answer.
    while (!*answer) {
      if (cancel.IsCancelled()) {
        asks[index].cancelled = true;
        co_return Error::Cancelled();
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return **answer;
  }
  void NotifyAutoApproval(const AcpAutoApprovalNotice&) override {}
  // The index must belong to a request that has already arrived, so tests wait for asks to reach
  // the needed size first. The waiting coroutine picks the decision up at its next poll. An Error
  // can be passed as well, which makes the relay itself fail.
  void Answer(size_t index, Result<AcpInteractionDecision> decision) { *asks[index].answer = std::move(decision); }
  std::vector<Ask> asks;
};

// Counts the disposal callbacks, so tests can prove that disposing a runtime several times reports
// it once.
class CountingDisposal final : public IMuseRuntimeDisposal {
 public:
  asio::awaitable<void> OnRuntimeDisposedAsync(const MuseMspHostedAgentRuntime&) override {
    ++calls;
    co_return;
  }
  int calls = 0;
};

// Result of a coroutine that runs while the test goes on. Copies share one slot with the
// completion handler, so the handler can still write safely after Launch has returned. Get
// dereferences the slot unchecked and may be called only once Done is true.
template <typename T>
struct Pending {
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  bool Done() const { return value->has_value(); }
  const T& Get() const { return **value; }
};

class MuseRuntimeTest : public ::testing::Test {
 protected:
  // Disposes whatever runtime a test left behind and expects exactly one callback in total, even
  // when the test has disposed it already. Tests that loop over several runtimes reset the pointer
  // themselves, so this step is skipped for them, and they zero the counter before each round.
  void TearDown() override {
    if (runtime_) {
      Await(runtime_->DisposeAsync());
      EXPECT_EQ(disposal_.calls, 1);
    }
  }

  // Spawns the relay and starts a runtime on it. Blank plan fields get defaults, so a test sets
  // just what it cares about, such as is_reviewer. A failed spawn ends this function alone, not
  // the calling test, and leaves runtime_ unset.
  void Start(MuseLaunchPlan plan = {}) {
    if (plan.minted_session_id.empty()) plan.minted_session_id = std::string(kMinted);
    if (plan.permission_profile.empty()) plan.permission_profile = ":ask-me";
    if (plan.approval_mode.empty()) plan.approval_mode = "ask";
    SpawnRequest request;
    request.file_name = testing_support::PythonInterpreter();
    // The script gets the control file it takes its orders from and the log file that Sent reads
    // back.
    request.args = {std::string(DRAV_SOURCE_DIR) + "/tests/support/muse_host_relay.py", Control(), Log()};
    request.environment = ChildEnvironment({});
    request.pipe_stdin = true;
    auto process = StartMuseMspChild(io_.get_executor(), request, clock_, Logger("test.muse"));
    ASSERT_TRUE(process.has_value()) << process.error().message;
    MuseSessionSettings settings{.agent_id = "agent-1",
                                 .workspace_root = "/work/tree",
                                 .model = std::string("muse-large"),
                                 .plan = std::move(plan),
                                 .client_version = "1.2.3"};
    runtime_ = MuseMspHostedAgentRuntime::Start(io_.get_executor(), std::move(*process), std::move(settings),
                                                MuseRuntimeParts{held_, activity_, counting_}, clock_,
                                                Logger("test.muse"), std::nullopt);
  }

  std::string Control() const { return dir_ / "control.txt"; }
  std::string Log() const { return dir_ / "stdin.log"; }

  // What the host writes next.
  void Host(std::string_view line) {
    // Opened in append mode for each line, so earlier lines stay in place and the order of calls
    // is the order in which the host gets them. Lines beginning with an exclamation mark, such as
    // "!exit 3" or "!stay", direct the relay itself rather than being protocol traffic.
    std::ofstream out(Control(), std::ios::app);
    out << line << "\n";
  }

  // Reads the whole log again on each call, so indexes count from the start of the child's life. A
  // log that does not exist yet gives an empty list.
  std::vector<std::string> Sent() {
    std::vector<std::string> lines;
    std::ifstream in(Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until the line at this zero-based index has been logged, running the loop meanwhile,
  // then parses it. A missing or unparsable line is recorded as a test failure and yields a JSON
  // null, so the caller carries on with empty members instead of reading past the end.
  JsonElement SentAt(size_t index) {
    EXPECT_TRUE(Until([&] { return Sent().size() > index; })) << "line " << index << " never sent";
    std::vector<std::string> lines = Sent();
    if (lines.size() <= index) return JsonElement::Null();
    auto parsed = json::ParseElement(lines[index]);
    EXPECT_TRUE(parsed.has_value()) << lines[index];
    return parsed ? *parsed : JsonElement::Null();
  }
  static std::string Method(const JsonElement& line) { return json::StringMemberOf(line, "method").value_or(""); }
  // A string parameter comes back without its quotes, any other value as its raw JSON text, so a
  // numeric requirement 4 compares equal to "4". An absent parameter gives an empty string, the
  // same as one that is present but empty.
  static std::string Param(const JsonElement& line, std::string_view name) {
    std::optional<JsonElement> params = json::MemberOf(line, "params");
    if (!params) return "";
    std::optional<JsonElement> member = json::MemberOf(*params, name);
    if (!member) return "";
    return json::StringOf(*member).value_or(std::string(member->text()));
  }

  bool Until(const std::function<bool()>& condition) { return testing_support::WaitUntil(io_, condition); }
  // Runs the loop for a moment, for what must not happen.
  void Quietly() { testing_support::RunLoopFor(io_, 300ms); }
  // Moves the manual clock and then runs the loop for 50 ms of real time, because a deadline that
  // has become due takes effect only when its waiting coroutine gets to run.
  void Advance(std::chrono::nanoseconds by) {
    clock_.Advance(by);
    testing_support::RunLoopFor(io_, 50ms);
  }

  template <typename T>
  Pending<T> Launch(asio::awaitable<T> task) {
    Pending<T> pending;
    // The handler owns a share of the slot, so the result has somewhere to go even if the test has
    // dropped its Pending. An exception is rethrown from the handler and so surfaces through
    // whichever call is running the loop.
    asio::co_spawn(io_, std::move(task), [value = pending.value](std::exception_ptr failure, T result) {
      if (failure) std::rethrow_exception(failure);
      value->emplace(std::move(result));
    });
    return pending;
  }
  void Await(asio::awaitable<void> task) {
    // Wraps the void task so that it yields true, which gives the awaited result a value to test
    // for. The task is a parameter, not a capture, so it lives in the coroutine's own frame.
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(testing_support::AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // The default result repeats "steer" and adds a number among the capabilities on purpose: the
  // handshake test expects the set to hold "steer" alone. The id is fixed at 1 because initialize
  // is the first request of a runtime.
  std::string InitializeAnswer(std::string_view result = R"({"schema":{"version":1,"fingerprint":"fp-1"},)"
                                                         R"("grantedCapabilities":["steer","steer",3],)"
                                                         R"("sandboxAvailability":"available"})") {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}";
  }
  // The extra text is pasted inside the session object after modelId, so it must be empty or begin
  // with a comma, as in ,"activeTurnId":"t1". The id is 2, the second request of a runtime.
  std::string SessionAnswer(std::string_view session_id = kMinted, std::string_view extra = "") {
    return R"({"jsonrpc":"2.0","id":2,"result":{"session":{"sessionId":")" + std::string(session_id) +
           R"(","path":"/logs/s.jsonl","modelId":"muse-large")" + std::string(extra) + "}}}";
  }

  // The whole handshake, answered at once.
  void Ready(std::string_view session_extra = "") {
    SentAt(0);
    Host(InitializeAnswer());
    // Index 1 is the "initialized" notification, which has no id, so the session request is the
    // third line yet carries id 2. The next request after it has id 3 and sits at index 3, which
    // is why line index and request id agree in the tests below.
    SentAt(2);
    Host(SessionAnswer(kMinted, session_extra));
    ASSERT_TRUE(Until([&] { return runtime_->SessionReady().IsDone(); }));
    ASSERT_FALSE(runtime_->SessionReady().IsFaulted()) << runtime_->SessionReady().Peek()->error().message;
  }

  // Turns the session-ready outcome into one string: "ready" for success, otherwise the error's
  // message. This lets a table of cases hold good and bad outcomes in the same column.
  std::string ReadyError() {
    EXPECT_TRUE(Until([&] { return runtime_->SessionReady().IsDone(); }));
    if (!runtime_->SessionReady().IsFaulted()) return "ready";
    return runtime_->SessionReady().Peek()->error().message;
  }

  // Members are destroyed in reverse order, so the runtime's pointer is released first and the
  // io_context goes last. The two references must follow the shared objects they are bound to,
  // since they are initialised from them.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::TempDir dir_;
  testing_support::CapturedLog log_;
  Shared<testing_support::RecordingAcpActivity> activity_ = MakeShared<testing_support::RecordingAcpActivity>();
  Shared<HeldInteractionRoute> held_ = MakeShared<HeldInteractionRoute>();
  HeldInteractionRoute& route_ = *held_;
  Shared<CountingDisposal> counting_ = MakeShared<CountingDisposal>();
  CountingDisposal& disposal_ = *counting_;
  std::shared_ptr<MuseMspHostedAgentRuntime> runtime_;
};

TEST_F(MuseRuntimeTest, HandshakeSendsInitializeInitializedAndSessionStartThenApplies) {
  Start();
  Ready(R"(,"activeTurnId":"t0")");
  const JsonElement initialize = SentAt(0);
  EXPECT_EQ(json::Int64Of(*json::MemberOf(initialize, "id")), 1);
  EXPECT_EQ(Method(initialize), "initialize");
  EXPECT_EQ(Sent()[1], R"({"jsonrpc":"2.0","method":"initialized"})");
  const JsonElement start = SentAt(2);
  EXPECT_EQ(json::Int64Of(*json::MemberOf(start, "id")), 2);
  EXPECT_EQ(Method(start), "session/start");
  EXPECT_EQ(Param(start, "sessionId"), kMinted);
  EXPECT_EQ(Param(start, "permissionProfile"), ":ask-me");
  EXPECT_EQ(Param(start, "workspaceRoot"), "/work/tree");

  const MuseSessionHandshake& handshake = runtime_->SessionHandshake();
  ASSERT_TRUE(handshake.Handshake());
  EXPECT_EQ(handshake.Handshake()->fingerprint, "fp-1");
  // The duplicate and the number in the default answer are dropped, leaving one capability.
  EXPECT_EQ(handshake.Handshake()->granted_capabilities, std::set<std::string>{"steer"});
  EXPECT_EQ(handshake.Handshake()->sandbox_availability, "available");
  ASSERT_TRUE(handshake.Session());
  EXPECT_EQ(handshake.Session()->log_path, "/logs/s.jsonl");
  // The session answer names no workspace root, so this value comes from the settings given to
  // Start.
  EXPECT_EQ(handshake.Session()->workspace_root, "/work/tree");
  // A turn that is already active when the session opens counts as running, without any
  // turn/started notification.
  EXPECT_EQ(runtime_->Turns().RunningTurnId(), "t0");
  EXPECT_EQ(activity_->stages, std::vector<std::string>{"session_created"});
  EXPECT_TRUE(log_.Contains("Muse: host schema fingerprint fp-1 (agentId=agent-1)."));
}

// One row of the handshake table. Without a session answer the row also checks that nothing
// follows the initialize request. The cause is the inner error kept beside the general handshake
// message, and it is empty where the outcome already says everything.
struct HandshakeCase {
  std::string name;
  std::string initialize;              // the answer to "initialize"
  std::optional<std::string> session;  // the answer to the session request, when one is sent
  std::string ready;                   // the session-ready outcome
  std::string cause;                   // the failure's cause, when it has one
};

// Runs each row on a fresh child and a fresh runtime. A session id is accepted when it differs
// from the minted one only in letter case or hyphens. In the row without a log path the id "x" is
// not the minted one either, yet the missing path is what gets reported, so completeness is
// checked before the ids are compared.
TEST_F(MuseRuntimeTest, HandshakeOutcomesFirstOneWins) {
  const std::string failed = "Muse: the hosted session's handshake failed (agentId=agent-1).";
  const std::string upper_minted = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  const std::vector<HandshakeCase> cases = {
      {"schema 2", InitializeAnswer(R"({"schema":{"version":2}})"), std::nullopt,
       "muse_schema_version_unsupported: host schema version 2, this daemon speaks 1", ""},
      {"no schema", InitializeAnswer("{}"), std::nullopt,
       "muse_schema_version_unsupported: host schema version none, this daemon speaks 1", ""},
      {"initialize refused", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"nope"}})", std::nullopt, failed,
       "Muse: initialize was refused: nope"},
      {"error without message", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})", std::nullopt, failed,
       R"(Muse: initialize was refused: {"code":-1})"},
      {"session refused", InitializeAnswer(), R"({"jsonrpc":"2.0","id":2,"error":{"message":"busy"}})", failed,
       "Muse: the session was refused: busy"},
      {"other session id", InitializeAnswer(), SessionAnswer("0190a1b2-0000-7e5f-8a9b-0c1d2e3f4a5b"),
       "muse_session_id_mismatch: the host started session 0190a1b2-0000-7e5f-8a9b-0c1d2e3f4a5b, not the minted " +
           std::string(kMinted),
       ""},
      {"minted id in upper case", InitializeAnswer(), SessionAnswer(upper_minted), "ready", ""},
      {"minted id without hyphens", InitializeAnswer(), SessionAnswer("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"), "ready", ""},
      {"no log path", InitializeAnswer(), R"({"jsonrpc":"2.0","id":2,"result":{"session":{"sessionId":"x"}}})", failed,
       "Muse: the session answer carried no session id or log path."},
      {"host exits", "!exit 3", std::nullopt,
       "Muse: the hosted session ended before its handshake completed (agentId=agent-1).", ""},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files must go before the next child starts: old control lines would be played again,
    // and old log lines would shift the indexes that SentAt relies on.
    std::filesystem::remove(Control());
    std::filesystem::remove(Log());
    disposal_.calls = 0;
    Start();
    SentAt(0);
    Host(c.initialize);
    if (c.session) {
      SentAt(2);
      Host(*c.session);
    }
    const std::string ready = ReadyError();
    if (c.name == "host exits") {
      // The request-ended failure of "initialize" may be set first.
      EXPECT_TRUE(ready == c.ready || ready == failed) << ready;
    } else {
      EXPECT_EQ(ready, c.ready);
      const std::optional<Error>& cause = runtime_->SessionHandshake().FailureCause();
      EXPECT_EQ(cause ? cause->message : "", c.cause);
    }
    if (!c.session) {
      Quietly();
      // The limit of one covers initialize itself, so even the "initialized" notification must not
      // appear.
      EXPECT_LE(Sent().size(), 1u) << "nothing is sent after a failed initialize";
    }
    Await(runtime_->DisposeAsync());
    EXPECT_EQ(disposal_.calls, 1);
    runtime_.reset();
  }
}

// Initialize uses 25 s, then the session request waits 4 s and 1 s more, which makes 30 s in all.
// With a budget of its own, the session request would have 25 s left at that point, so the failure
// shows that the two share one.
TEST_F(MuseRuntimeTest, InitializeAndSessionShareOneBudget) {
  Start();
  SentAt(0);
  Advance(25s);
  Host(InitializeAnswer());
  SentAt(2);
  Advance(4s);
  EXPECT_FALSE(runtime_->SessionReady().IsDone()) << "29 s of 30 are not over";
  Advance(1s);
  EXPECT_EQ(ReadyError(), "Muse: the hosted session's handshake failed (agentId=agent-1).");
  ASSERT_TRUE(runtime_->SessionHandshake().FailureCause());
  EXPECT_TRUE(runtime_->SessionHandshake().FailureCause()->Is(ErrorReason::kTimeout));
  // The late answer changes nothing: the first outcome stays.
  Host(SessionAnswer());
  Quietly();
  EXPECT_TRUE(runtime_->SessionReady().IsFaulted());
}

TEST_F(MuseRuntimeTest, TurnStartAcknowledgementMakesTheTurnRunningAndTheNextInputSteers) {
  Start();
  Ready();
  // With no turn running, the input goes out as turn/start. The started acknowledgement alone
  // makes t1 the running turn, and that turns the next input into a steer.
  Pending<Result<void>> first = Launch(runtime_->SendUserInputAsync("hello"));
  const JsonElement start = SentAt(3);
  EXPECT_EQ(Method(start), "turn/start");
  EXPECT_EQ(json::Int64Of(*json::MemberOf(start, "id")), 3);
  Host(R"({"jsonrpc":"2.0","id":3,"result":{"disposition":"started","turnId":"t1"}})");
  ASSERT_TRUE(Until([&] { return first.Done(); }));
  EXPECT_TRUE(first.Get().has_value());
  EXPECT_EQ(runtime_->Turns().RunningTurnId(), "t1");

  Pending<Result<void>> second = Launch(runtime_->SendUserInputAsync("and more"));
  const JsonElement steer = SentAt(4);
  EXPECT_EQ(Method(steer), "turn/steer");
  EXPECT_EQ(Param(steer, "expectedTurnId"), "t1");
  Host(R"({"jsonrpc":"2.0","id":4,"result":{}})");
  Quietly();
  EXPECT_FALSE(second.Done()) << "an admitted steer waits for its echo";
  // The echo must carry the commandId of the steer that was sent, so it is copied from the logged
  // request. This is what ties an item in the turn to the input that is waiting for it.
  Host(R"({"jsonrpc":"2.0","method":"item/added","params":{"item":{"kind":"userMessage","commandId":")" +
       Param(steer, "commandId") + R"("}}})");
  ASSERT_TRUE(Until([&] { return second.Done(); }));
  EXPECT_TRUE(second.Get().has_value());
  Quietly();
  // Three handshake lines, one turn/start and one turn/steer make five.
  EXPECT_EQ(Sent().size(), 5u) << "an echoed steer starts no turn";
}

// The input counts as delivered in all three rounds, but no turn may be left running. Each round
// also checks the one before it: had a turn been kept, the next input would be sent as turn/steer
// and the method check would stop the test.
TEST_F(MuseRuntimeTest, StartAcknowledgementsThatDoNotStartATurn) {
  Start();
  Ready();
  // Another disposition, an empty turn id, and the turn that already ended.
  const std::vector<std::vector<std::string>> answers = {
      {R"({"jsonrpc":"2.0","id":{id},"result":{"disposition":"queued","turnId":"t1"}})"},
      {R"({"jsonrpc":"2.0","id":{id},"result":{"disposition":"started","turnId":""}})"},
      {R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"t2"}})",
       R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"t2","terminal":"completed"}})",
       R"({"jsonrpc":"2.0","id":{id},"result":{"disposition":"started","turnId":"t2"}})"},
  };
  size_t line = 3;
  for (const std::vector<std::string>& answer : answers) {
    Pending<Result<void>> input = Launch(runtime_->SendUserInputAsync("x"));
    const JsonElement start = SentAt(line++);
    ASSERT_EQ(Method(start), "turn/start");
    const std::string id = std::to_string(*json::Int64Of(*json::MemberOf(start, "id")));
    for (std::string text : answer) {
      // The request id is not known until the request has been sent, so the placeholder is filled
      // in from the logged line. The notifications have no placeholder and pass through unchanged.
      if (size_t at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
      Host(text);
    }
    ASSERT_TRUE(Until([&] { return input.Done(); }));
    EXPECT_TRUE(input.Get().has_value());
    EXPECT_EQ(runtime_->Turns().RunningTurnId(), std::nullopt) << answer.back();
  }
}

// Whether a missing echo means anything depends on the host. Once a host has echoed some command,
// a turn that ends without the steer's echo did not take it, so the input is sent again as a new
// turn. A host that has never echoed proves nothing by its silence, so the input is reported
// delivered and not repeated, which could run it twice.
TEST_F(MuseRuntimeTest, SteerThatTheTurnEndsWithoutFallsBackOnlyOnAnEchoingHost) {
  for (const bool echoing : {false, true}) {
    SCOPED_TRACE(echoing ? "echoing host" : "host without echoes");
    std::filesystem::remove(Control());
    std::filesystem::remove(Log());
    disposal_.calls = 0;
    Start();
    Ready(R"(,"activeTurnId":"t1")");
    if (echoing) {
      // The id "old" belongs to no input of this runtime. The item merely shows that this host
      // echoes command ids.
      Host(R"({"jsonrpc":"2.0","method":"item/added","params":{"item":{"kind":"userMessage","commandId":"old"}}})");
      ASSERT_TRUE(Until([&] { return runtime_->Turns().CommandEchoSeen(); }));
    }
    Pending<Result<void>> input = Launch(runtime_->SendUserInputAsync("late"));
    EXPECT_EQ(Method(SentAt(3)), "turn/steer");
    Host(R"({"jsonrpc":"2.0","id":3,"result":{}})");
    Host(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"t1","terminal":"completed"}})");
    if (echoing) {
      EXPECT_EQ(Method(SentAt(4)), "turn/start");
      Host(R"({"jsonrpc":"2.0","id":4,"result":{"disposition":"started","turnId":"t2"}})");
    }
    ASSERT_TRUE(Until([&] { return input.Done(); }));
    EXPECT_TRUE(input.Get().has_value());
    if (echoing) {
      EXPECT_TRUE(log_.Contains("Muse: turn t1 ended without taking the steered input; starting a new turn"));
    } else {
      EXPECT_TRUE(
          log_.Contains("Muse: turn t1 ended before the steered input was seen in it; the input is reported "
                        "delivered (agentId=agent-1)."));
      Quietly();
      EXPECT_EQ(Sent().size(), 4u) << "no new turn";
    }
    Await(runtime_->DisposeAsync());
    runtime_.reset();
  }
}

// A refused steer was not taken, so it has to be sent again, but starting at once could collide
// with a turn that is still closing. Here t1 never ends, so after 30 s the runtime stops waiting,
// logs that and starts the new turn anyway.
TEST_F(MuseRuntimeTest, RefusedSteerWaitsForTheTurnToSettleThenStartsANewTurn) {
  Start();
  Ready(R"(,"activeTurnId":"t1")");
  Pending<Result<void>> input = Launch(runtime_->SendUserInputAsync("again"));
  EXPECT_EQ(Method(SentAt(3)), "turn/steer");
  Host(R"({"jsonrpc":"2.0","id":3,"error":{"message":"turn is closing"}})");
  Quietly();
  EXPECT_EQ(Sent().size(), 4u) << "the refused steer waits for its turn to end first";
  Advance(30s);
  EXPECT_EQ(Method(SentAt(4)), "turn/start");
  EXPECT_TRUE(log_.Contains("Muse: steer into turn t1 was refused (turn is closing); starting a new turn"));
  EXPECT_TRUE(log_.Contains("Muse: the refused steer's turn did not settle in time (agentId=agent-1)."));
  Host(R"({"jsonrpc":"2.0","id":4,"result":{"disposition":"started","turnId":"t2"}})");
  ASSERT_TRUE(Until([&] { return input.Done(); }));
  EXPECT_TRUE(input.Get().has_value());
}

TEST_F(MuseRuntimeTest, AdmittedSteerNeverSeenIsReportedDeliveredAfterThirtySeconds) {
  Start();
  Ready(R"(,"activeTurnId":"t1")");
  Pending<Result<void>> input = Launch(runtime_->SendUserInputAsync("steer me"));
  SentAt(3);
  Host(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // Lets the answer be handled while the clock stands still, so that the 29 s and the final second
  // are counted from a steer that is already admitted.
  Quietly();
  Advance(29s);
  EXPECT_FALSE(input.Done());
  Advance(1s);
  ASSERT_TRUE(Until([&] { return input.Done(); }));
  EXPECT_TRUE(input.Get().has_value());
  EXPECT_TRUE(
      log_.Contains("Muse: steer into turn t1 was admitted but not seen in the turn within 30s; the input "
                    "is reported delivered (agentId=agent-1)."));
}

// The same silence has two results. The first prompt fails, so its caller learns that the session
// never took it. A later input may have been accepted without a reply, so it is reported delivered
// with a warning in the log.
TEST_F(MuseRuntimeTest, UnansweredInputFailsOnlyForTheFirstPrompt) {
  Start();
  Ready();
  Pending<Result<void>> first = Launch(runtime_->SendFirstPromptAsync("first"));
  SentAt(3);
  Advance(30s);
  ASSERT_TRUE(Until([&] { return first.Done(); }));
  ASSERT_FALSE(first.Get().has_value());
  EXPECT_EQ(first.Get().error().message, "Muse: the input was not written and answered within 30s.");

  Pending<Result<void>> ordinary = Launch(runtime_->SendUserInputAsync("second"));
  // The first prompt left no running turn, so this is another turn/start, with id 4.
  SentAt(4);
  Advance(30s);
  ASSERT_TRUE(Until([&] { return ordinary.Done(); }));
  EXPECT_TRUE(ordinary.Get().has_value()) << "an unconfirmed input is reported delivered";
  EXPECT_TRUE(
      log_.Contains("Muse: turn/start was not written and answered within 30s; its acceptance is "
                    "unconfirmed, so the input is reported delivered (agentId=agent-1)."));
  // Its late refusal is followed.
  Host(R"({"jsonrpc":"2.0","id":4,"error":{"message":"too late"}})");
  EXPECT_TRUE(Until([&] {
    return log_.Contains("Muse: turn/start was refused after its deadline, so its input was not run: too late");
  }));
}

// The key name is matched without regard to case. Other keys, and Escape with no turn running,
// still return success, so a caller cannot tell from the result whether a cancel was sent.
TEST_F(MuseRuntimeTest, EscapeCancelsTheRunningTurnAndOtherKeysSendNothing) {
  Start();
  Ready();
  Await([](MuseMspHostedAgentRuntime& runtime) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await runtime.SendSpecialKeyAsync("Escape")).has_value());
  }(*runtime_));
  Quietly();
  EXPECT_EQ(Sent().size(), 3u) << "no turn runs: nothing to cancel";
  Host(R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"t7"}})");
  ASSERT_TRUE(Until([&] { return runtime_->Turns().RunningTurnId() == "t7"; }));
  Await([](MuseMspHostedAgentRuntime& runtime) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await runtime.SendSpecialKeyAsync("enter")).has_value());
    EXPECT_TRUE((co_await runtime.SendSpecialKeyAsync("ESCAPE")).has_value());
  }(*runtime_));
  const JsonElement cancel = SentAt(3);
  EXPECT_EQ(Method(cancel), "turn/cancel");
  EXPECT_EQ(Param(cancel, "turnId"), "t7");
  EXPECT_TRUE(log_.Contains("Muse runtime ignoring SendSpecialKeyAsync(enter)."));
  Quietly();
  EXPECT_EQ(Sent().size(), 4u);
  Host(R"({"jsonrpc":"2.0","method":"session/statusChanged","params":{"status":"busy"}})");
  Quietly();
  // Sending the cancel does not clear the running turn, and neither does a "busy" status. It is
  // the host's "idle" that ends it here.
  EXPECT_EQ(runtime_->Turns().RunningTurnId(), "t7");
  Host(R"({"jsonrpc":"2.0","method":"session/statusChanged","params":{"status":"idle"}})");
  EXPECT_TRUE(Until([&] { return !runtime_->Turns().RunningTurnId(); }));
}

TEST_F(MuseRuntimeTest, HostRequestsGetTheirReceiptOnlyForTheTwoKnownMethods) {
  Start();
  Ready();
  // The unknown method is sent first on purpose. Once the receipt for id 7 shows up at index 3,
  // request 8 has already been passed over and is not just waiting its turn.
  Host(R"({"jsonrpc":"2.0","id":8,"method":"something/else","params":{}})");
  Host(R"({"jsonrpc":"2.0","id":7,"method":"approval/request","params":{}})");
  EXPECT_EQ(SentAt(3).text(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  Quietly();
  EXPECT_EQ(Sent().size(), 4u);
}

// The option id matches the approving choice in ApprovalView, so the decision sent to the host can
// be traced back to this answer.
AcpInteractionDecision Allow() {
  AcpInteractionDecision decision;
  decision.outcome = "allow";
  decision.selected_option_id = "c-allow";
  return decision;
}

// Builds an approval notification for approval a1. The requirement is inserted as raw JSON, so 3
// gives a number while a string must bring its own quotes. The extra text goes at the end of
// params and must begin with a comma when it is not empty.
std::string ApprovalView(std::string_view method, std::string_view requirement, std::string_view extra = "") {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) +
         R"(","params":{"approvalId":"a1","currentRequirementId":)" + std::string(requirement) +
         R"(,"subject":{"kind":"tool","toolName":"shell"},"availableChoices":[)"
         R"({"choiceId":"c-allow","decision":"approved"},{"choiceId":"c-abort","decision":"abort"}])" +
         std::string(extra) + "}}";
}

TEST_F(MuseRuntimeTest, ApprovalIsAskedOnceSentWithItsRequirementAndAskedAgainOnlyForANewOne) {
  Start();
  Ready();
  Host(ApprovalView("approval/requested", "3"));
  ASSERT_TRUE(Until([&] { return route_.asks.size() == 1; }));
  // A newer requirement replaces the prompt still waiting for the person.
  Host(ApprovalView("approval/updated", "4", R"(,"note":"merged")"));
  ASSERT_TRUE(Until([&] { return route_.asks.size() == 2; }));
  EXPECT_TRUE(Until([&] { return route_.asks[0].cancelled; }));
  route_.Answer(1, Allow());
  const JsonElement decide = SentAt(3);
  EXPECT_EQ(Method(decide), "approval/decide");
  // The decision names the requirement it was asked for, 4, and not the replaced 3, so the host
  // can tell which state of the approval was decided.
  EXPECT_EQ(Param(decide, "requirementId"), "4");
  EXPECT_EQ(Param(decide, "choiceId"), "c-allow");
  EXPECT_EQ(Param(decide, "approvalId"), "a1");
  EXPECT_EQ(Param(decide, "sessionId"), kMinted);
  // The same requirement again prompts nobody.
  Host(ApprovalView("approval/updated", "4"));
  Quietly();
  EXPECT_EQ(route_.asks.size(), 2u);
  Host(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // Resolved by the host while the person is asked: nothing is sent.
  Host(ApprovalView("approval/requested", "5"));
  ASSERT_TRUE(Until([&] { return route_.asks.size() == 3; }));
  Host(R"({"jsonrpc":"2.0","method":"approval/resolved","params":{"approvalId":"a1"}})");
  EXPECT_TRUE(Until([&] { return route_.asks[2].cancelled; }));
  Quietly();
  EXPECT_EQ(Sent().size(), 4u);
}

// The host can say that an approval is settled in two ways: by error code -32051, or by the kind
// in the error's data under some other code. Both end the matter, so the reviewer neither declines
// again nor stops itself.
TEST_F(MuseRuntimeTest, AlreadyResolvedAnswersCountAsTaken) {
  const std::vector<std::string> errors = {R"({"code":-32051,"message":"gone"})",
                                           R"({"code":1,"message":"gone","data":{"kind":"approvalAlreadyResolved"}})"};
  for (const std::string& error : errors) {
    SCOPED_TRACE(error);
    std::filesystem::remove(Control());
    std::filesystem::remove(Log());
    disposal_.calls = 0;
    MuseLaunchPlan plan;
    plan.is_reviewer = true;
    Start(plan);
    Ready();
    Host(ApprovalView("approval/requested", R"("r-1")"));
    const JsonElement decide = SentAt(3);
    EXPECT_EQ(Param(decide, "choiceId"), "c-abort") << "shell is no admitted tool";
    Host(R"({"jsonrpc":"2.0","id":3,"error":)" + error + "}");
    EXPECT_TRUE(Until([&] { return log_.Contains("Muse: approval a1 was already resolved by the host"); }));
    Quietly();
    EXPECT_EQ(Sent().size(), 4u) << "no second decision";
    EXPECT_FALSE(runtime_->ReadTerminationVerdict());
    Await(runtime_->DisposeAsync());
    runtime_.reset();
  }
}

// An unattended reviewer has nobody to ask, so it picks the aborting choice itself. When the host
// refuses that, it declines once more with feedback attached. A second refusal leaves the approval
// open for good, so the runtime records a verdict and ends the session instead of hanging.
TEST_F(MuseRuntimeTest, ReviewerDeclinesOnceMoreThenStopsItselfWhenTheHostTakesNothing) {
  MuseLaunchPlan plan;
  plan.is_reviewer = true;
  Start(plan);
  Ready();
  Host(ApprovalView("approval/requested", "3"));
  SentAt(3);
  Host(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"no such choice"}})");
  const JsonElement retry = SentAt(4);
  EXPECT_EQ(Method(retry), "approval/decide");
  EXPECT_EQ(Param(retry, "choiceId"), "c-abort");
  EXPECT_EQ(Param(retry, "feedback"), "drav: declined");
  Host(R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"still no"}})");
  ASSERT_TRUE(Until([&] { return runtime_->ReadTerminationVerdict().has_value(); }));
  EXPECT_EQ(runtime_->ReadTerminationVerdict()->reason,
            "muse_reviewer_approval_refused: the Muse host did not take any decision on approval a1, so the reviewer "
            "cannot continue.");
  EXPECT_TRUE(runtime_->ReadTerminationVerdict()->reaped_inside_launch_window);
  // The self-stop closes the host's input; the host ends.
  EXPECT_TRUE(Until([&] { return runtime_->HasExited(); }));
  EXPECT_TRUE(log_.Contains("Muse: ending the unattended reviewer, which cannot continue (agentId=agent-1)."));
}

// No person is there to answer, so a question is cancelled at once and never reaches the
// interaction route. A turn that fails on authentication then ends the reviewer, and since the
// error has no message, its raw JSON appears in the reason.
TEST_F(MuseRuntimeTest, ReviewerCancelsQuestionsAndStopsOnAModelFailure) {
  MuseLaunchPlan plan;
  plan.is_reviewer = true;
  Start(plan);
  Ready(R"(,"activeTurnId":"t1")");
  Host(R"({"jsonrpc":"2.0","method":"userInput/requested","params":{"userInputId":"q1","questions":[]}})");
  const JsonElement cancel = SentAt(3);
  EXPECT_EQ(Method(cancel), "userInput/cancel");
  EXPECT_EQ(Param(cancel, "userInputId"), "q1");
  EXPECT_TRUE(route_.asks.empty());
  Host(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"t1","terminal":"failed",)"
       R"("error":{"kind":"authRequired"}}})");
  ASSERT_TRUE(Until([&] { return runtime_->ReadTerminationVerdict().has_value(); }));
  EXPECT_EQ(runtime_->ReadTerminationVerdict()->reason, R"(muse_reviewer_model_failed: {"kind":"authRequired"})");
}

TEST_F(MuseRuntimeTest, InteractiveQuestionIsAskedAndCancelledWhenTheRelayFails) {
  Start();
  Ready();
  Host(R"({"jsonrpc":"2.0","method":"userInput/requested","params":{"userInputId":"q1","questions":[)"
       R"({"id":"q","question":"Which?","options":[{"label":"A"}]}]}})");
  ASSERT_TRUE(Until([&] { return route_.asks.size() == 1; }));
  // An error in place of a decision stands for a relay that could not reach the person. The
  // question is cancelled, so the host is not left waiting for an answer.
  route_.Answer(0, Error::Make(ErrorReason::kIo, "hub down"));
  EXPECT_EQ(Method(SentAt(3)), "userInput/cancel");
  EXPECT_TRUE(log_.Contains("Muse: question q1 could not be asked; cancelling it (agentId=agent-1)."));
  // Settled by the host while the person is asked: nothing is sent.
  Host(R"({"jsonrpc":"2.0","method":"userInput/requested","params":{"userInputId":"q2","questions":[]}})");
  ASSERT_TRUE(Until([&] { return route_.asks.size() == 2; }));
  Host(R"({"jsonrpc":"2.0","method":"userInput/settled","params":{"userInputId":"q2"}})");
  EXPECT_TRUE(Until([&] { return route_.asks[1].cancelled; }));
  Quietly();
  // The fourth line is the cancel for q1. The question settled by the host adds none.
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(MuseRuntimeTest, HostEndingFailsPendingAndLaterRequests) {
  Start();
  Ready();
  Pending<Result<void>> input = Launch(runtime_->SendFirstPromptAsync("hang"));
  SentAt(3);
  Host("!exit 0");
  ASSERT_TRUE(Until([&] { return input.Done(); }));
  ASSERT_FALSE(input.Get().has_value());
  EXPECT_EQ(input.Get().error().message, "Muse: the hosted session ended before request 3 was answered.");
  // The later input has to meet a session that has fully ended. It then fails even though it is
  // not a first prompt, because here it is certain that the host did not take it, unlike an input
  // whose answer merely timed out.
  ASSERT_TRUE(Until([&] { return runtime_->Ended().IsDone(); }));
  Pending<Result<void>> after = Launch(runtime_->SendUserInputAsync("too late"));
  ASSERT_TRUE(Until([&] { return after.Done(); }));
  ASSERT_FALSE(after.Get().has_value());
  EXPECT_TRUE(after.Get().error().Is(RuntimeStartReason::kInputNotAdmitted));
  EXPECT_EQ(after.Get().error().message, "Muse: the hosted session has ended.");
  // The runtime is passed as an argument, not captured: the lambda is a temporary that is gone
  // when Launch returns, while the coroutine runs on. Waiting for the end of a session that is
  // already over must complete too.
  Pending<bool> ended = Launch([](MuseMspHostedAgentRuntime& runtime) -> asio::awaitable<bool> {
    co_await runtime.WaitForEndAsync({});
    co_return true;
  }(*runtime_));
  EXPECT_TRUE(Until([&] { return ended.Done(); }));
}

// The stop returns once the child has exited. Disposal is then asked for twice here and once more
// in TearDown, and the callback still runs a single time.
TEST_F(MuseRuntimeTest, GracefulStopClosesInputAndReturnsWhenTheHostEnds) {
  Start();
  Ready();
  Await(runtime_->RequestGracefulStopAsync());
  EXPECT_TRUE(runtime_->HasExited());
  EXPECT_TRUE(runtime_->Ended().IsDone());
  EXPECT_EQ(Sent().size(), 3u) << "no turn runs: no turn/cancel";
  Await(runtime_->DisposeAsync());
  Await(runtime_->DisposeAsync());
  EXPECT_EQ(disposal_.calls, 1);
}

TEST_F(MuseRuntimeTest, GracefulStopOfAHostThatStaysCancelsItsTurnAndGivesUpAfterTheGrace) {
  Start();
  Ready(R"(,"activeTurnId":"t1")");
  // Keeps the relay alive after its input is closed, so the stop has to run into its grace period.
  Host("!stay");
  Pending<bool> stop = Launch([](MuseMspHostedAgentRuntime& runtime) -> asio::awaitable<bool> {
    co_await runtime.RequestGracefulStopAsync();
    co_return true;
  }(*runtime_));
  EXPECT_EQ(Method(SentAt(3)), "turn/cancel");
  Quietly();
  EXPECT_FALSE(stop.Done());
  // The grace is measured on the manual clock, so the stop stays pending through the quiet period
  // and gives up once 3 s have been added. The host is left running, and it takes TerminateAsync
  // to end it.
  Advance(3s);
  ASSERT_TRUE(Until([&] { return stop.Done(); }));
  EXPECT_TRUE(log_.Contains("Muse: the host did not close within the stop grace (agentId=agent-1)."));
  EXPECT_FALSE(runtime_->HasExited()) << "a graceful stop kills nothing";
  Await(runtime_->TerminateAsync(std::nullopt));
  EXPECT_TRUE(runtime_->HasExited());
}

// An error text is given only for an error object: its message if there is one, otherwise the
// object's raw JSON. A reply without an error, or with a bare string as the error, gives nothing.
TEST(MuseMspReplies, ErrorMessageAndModelFailure) {
  auto frame = [](std::string_view line) { return *MuseMspFrame::TryParse(line); };
  EXPECT_EQ(MuseMspReplies::ErrorMessage(frame(R"({"id":1,"result":{}})")), std::nullopt);
  EXPECT_EQ(MuseMspReplies::ErrorMessage(frame(R"({"id":1,"error":"text"})")), std::nullopt);
  EXPECT_EQ(MuseMspReplies::ErrorMessage(frame(R"({"id":1,"error":{"code":2}})")), R"({"code":2})");
  EXPECT_EQ(MuseMspReplies::ErrorMessage(frame(R"({"id":1,"error":{"message":"m"}})")), "m");

  struct Case {
    std::string error;
    bool model_failure;
  };
  // Messages are matched without regard to case, and on whole numbers and words: 429 counts but
  // 4290 does not, and "authorship" is no authorization failure. A quota member or the
  // authRequired kind is enough without a telling message, while a message that is not a string is
  // simply no match.
  const std::vector<Case> cases = {
      {R"({"message":"HTTP 429 from provider"})", true},
      {R"({"message":"status 401"})", true},
      {R"({"message":"rate limit hit"})", true},
      {R"({"message":"RATE_LIMIT"})", true},
      {R"({"message":"ratelimit"})", true},
      {R"({"message":"UNAUTHORIZED"})", true},
      {R"({"message":"see authorship"})", false},
      {R"({"message":"error 4290"})", false},
      {R"({"message":"tool failed","quota":{}})", true},
      {R"({"kind":"authRequired"})", true},
      {R"({"message":"tool failed"})", false},
      {R"({"message":3})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MuseMspReplies::IsModelFailure(*json::ParseElement(c.error)), c.model_failure) << c.error;
  }
}

}  // namespace
}  // namespace drav
