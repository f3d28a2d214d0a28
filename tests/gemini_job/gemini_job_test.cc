// The Gemini CLI as a real ACP vendor program, driven through the daemon's
// own Gemini factory and runtime, with the model API played by a loopback
// stand-in and the team server by the loopback test hub. Run by
// scripts/gemini-job, which installs the pinned CLI and names it in
// DRAV_GEMINI_PATH; never part of the default test run.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/base/shared.h"
#include "core/contracts/relay_records.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_transcript_forwarder.h"
#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/acp_launch_parts.h"
#include "daemon/host/acp_launch_wiring.h"
#include "daemon/host/acp_runtime_factories.h"
#include "daemon/hub/server_connection.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/gemini_job/gemini_model_stand_in.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/hub_subscriber_doubles.h"
#include "tests/support/model_listing_doubles.h"
#include "tests/support/no_agents_registration_source.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/server_connection_parts.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A hang guard for one step of a real child's work (node start-up, a
// model round trip); never a measure of speed.
constexpr std::chrono::seconds kGeminiStepLimit{300};

// The forwarder's batches, sent through the connection's relays as agent-g's.
class RelayBatchSender final : public IAcpBatchSender {
 public:
  // The session id is fixed for the sender's whole life, so a transcript of another session needs
  // a sender of its own.
  RelayBatchSender(std::shared_ptr<ServerConnection> connection, std::string session)
      : connection_(std::move(connection)), session_(std::move(session)) {}
  asio::awaitable<Result<AcpBatchAck>> SendBatchAsync(std::vector<AcpEventEnvelope> batch,
                                                      CancelToken cancel) override {
    // The relay's awaitable is returned as it is, without a co_await here, so the forwarder gets
    // the server's acknowledgement or the error unchanged.
    return connection_->relays().SendAcpEventsAsync("agent-g", session_, std::move(batch), std::move(cancel));
  }

 private:
  const std::shared_ptr<ServerConnection> connection_;
  const std::string session_;
};

// The test body runs on gtest's thread, while the connection, runtime, transcript and forwarder
// live on loop_. Tests reach them through OnLoop for awaitables and through Read or loop_.Do for
// plain calls. SetUp connects to the hub, Launch builds the factory and starts the child, and then
// a test either calls StartForwarding or reads the transcript itself with ReadUntil.
class GeminiJobTest : public testing_support::ScratchDirTest {
 protected:
  // Runs `make()`'s awaitable on the loop (made there too) and waits.
  template <typename Make>
  auto OnLoop(Make make) {
    using Awaitable = decltype(make());
    // An awaitable has no empty state to declare first and fill later, so the optional carries it
    // out of the loop's lambda.
    std::optional<Awaitable> made;
    loop_.Do([&] { made.emplace(make()); });
    // The coroutine's body starts here, not when make() returned it. An exception thrown in it is
    // kept in the future and thrown again by get() on the test's thread.
    auto future = asio::co_spawn(loop_.executor(), std::move(*made), asio::use_future);
    // This blocks the calling thread, so OnLoop must not be called from the loop itself: the
    // coroutine waited for could not run there.
    if (future.wait_for(kGeminiStepLimit) != std::future_status::ready) throw std::runtime_error("loop step limit");
    return future.get();
  }

  void SetUp() override {
    // The base goes first because the folders, the marker and the settings below are all placed
    // under root_.
    ScratchDirTest::SetUp();
    const char* program = std::getenv("DRAV_GEMINI_PATH");
    // A fatal failure in SetUp skips the test body but not TearDown, which is why TearDown checks
    // what exists before it disposes of it.
    ASSERT_TRUE(program != nullptr && *program != '\0')
        << "DRAV_GEMINI_PATH names no Gemini CLI: run this binary through scripts/gemini-job";
    program_ = program;
    for (const char* folder : {"home/.gemini", "project", "tmp", "daemons"}) {
      std::filesystem::create_directories(root_ / folder);
    }
    // An MCP server that only leaves a mark, named "<program>-started-<who>".
    marker_ = (root_ / "mcp-marker").string();
    // The shell puts the script's own path in $0 and its first argument in $1, so the argument
    // "configured" leaves the file marker_ + "-started-configured". The temporary stream closes at
    // the end of the statement; Linux refuses to execute a file that is still open for writing.
    std::ofstream(marker_) << "#!/bin/sh\ntouch \"$0-started-$1\"\n";
    // Without the execute permission the script could not run at all, and the check that no mark
    // was left would pass for the wrong reason.
    std::filesystem::permissions(marker_, std::filesystem::perms::owner_all);
    // No update checks and no usage reports from a test run; a configured
    // MCP server that the launch must keep the CLI from starting.
    std::ofstream(root_ / "home/.gemini/settings.json")
        << R"({"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
        << R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
        << R"("mcpServers":{"configured":{"command":")" << marker_ << R"(","args":["configured"]}}})";
    model_.emplace((root_ / "project").string());

    // Set before the server starts and before anything connects, so there is no moment at which a
    // batch could arrive unanswered.
    server_.AnswerInvocations("AcpSessionEvents", [this](const signalr::HubMessage& message) {
      return AcknowledgeBatch(message);
    });
    ASSERT_TRUE(server_.Start());
    // Filled in before the connection below is built from config_.
    config_.hub.server_url = server_.base_url() + "/";
    loop_.Do([&] {
      connection_ = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, no_agents_, no_disabled_sessions_,
          MakeShared<testing_support::ScriptedHeadlessVendors>(), SystemClock(),
          testing_support::HubCredentials(config_, SystemClock(), status_), testing_support::RunEventsPostedBy());
    });
    // A refused connection ends the set-up here, so a test body starts with a connected hub.
    const Result<void> connected =
        OnLoop([&] { return connection_->ConnectAsync({}, testing_support::TestRequestAnswerers()); });
    ASSERT_TRUE(connected) << connected.error().message;
  }

  void TearDown() override {
    // The order runs from user to used: the runtime first, then the forwarding that reads its
    // transcript, and the connection last, because the forwarder's batches go through it. A test
    // that has already released its runtime leaves runtime_ null, and this step is skipped.
    if (runtime_) {
      OnLoop([&] { return runtime_->DisposeAsync(); });
      // Reset inside loop_.Do so that a destructor started by these resets runs on the loop's
      // thread. From here on acp_ points at nothing usable.
      loop_.Do([&] { runtime_.reset(); transcript_.reset(); });
    }
    // Engaged only when a test started forwarding and has not taken its result. The wait has a
    // limit and the result is not read, so a forwarding that fails or hangs does not block the
    // tear-down for good.
    if (forwarding_) {
      loop_.Do([&] { forwarding_cancel_.Cancel(); });
      forwarding_->wait_for(kGeminiStepLimit);
    }
    loop_.Do([&] { forwarder_.reset(); });
    if (connection_) {
      OnLoop([&] { return connection_->DisposeAsync(); });
      // The factory's interaction route was built with this connection, so both are let go in the
      // same step on the loop.
      loop_.Do([&] { connection_.reset(); factory_.reset(); });
    }
    ScratchDirTest::TearDown();
  }

  // The child's whole environment: nothing of this process's, a scratch
  // home, a dummy key and the model API on loopback.
  EnvironmentMap ChildEnvironment() const {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"LANG", "C.UTF-8"},
            {"GEMINI_API_KEY", "dummy-key-for-the-stand-in"},
            {"GOOGLE_GEMINI_BASE_URL", model_->BaseUrl()}};
  }

  // The composition's own Gemini factory, built from a daemon configuration
  // naming the CLI under test.
  void MakeFactory() {
    // This configuration serves the factory alone; the hub connection was built from the member
    // config_, and a change to one does not reach the other.
    DaemonConfig config;
    config.hub.name = "main";
    config.paths.store = DaemonStore((root_ / "daemons").string());
    config.paths.home = UserHome{(root_ / "home").string()};
    config.hub.daemon_epoch = "epoch-1";
    config.programs.gemini_path = program_;
    // Dereferences config.paths.home, so the home must be assigned above. The listing is a member
    // declared before factory_ and is therefore destroyed after it.
    listing_.emplace(loop_.executor(), *config.paths.home,
                     std::make_shared<const BinaryProbe>(std::vector<std::string>{}));
    AcpFactoryServices shared;
    AcpLaunchParts launch = DaemonAcpLaunchParts(config, CancelToken());
    // Replaces the launch site among the daemon's own launch parts, which fixes the child's
    // environment and working directory; the other parts stay as DaemonAcpLaunchParts made them.
    launch.site = MakeShared<testing_support::FixedAcpLaunchSite>(ChildEnvironment(), (root_ / "project").string());
    // One route object is given both as the interactions and as the permission server below, so
    // the two roles share whatever state it keeps about a question.
    Shared<ServerInteractionRoute> route = MakeShared<ServerInteractionRoute>(loop_.executor(), connection_);
    AcpFactoryParts parts{.launch = launch,
                          .construct_runtime = MakeShared<AcpRuntimeConstructorOf<AcpHostedRuntime>>(),
                          .interactions = route,
                          .permission_server = route,
                          .prompts = testing_support::UnwatchedPromptBroker(loop_.executor()),
                          .decisions = MakeShared<testing_support::RecordedDecisionLog>(),
                          .pid_records = MakeShared<testing_support::FixedAcpPidRecordSource>(pid_record_),
                          .activity = MakeShared<AgentClockActivitySource>(),
                          .journals = MakeShared<testing_support::ScriptedAcpJournals>(),
                          .stderr_redactor = MakeShared<SecretLineRedactor>(),
                          .mcp_surface_monitors = MakeShared<KiroMcpSurfaceMonitors>(),
                          .policy_judge = MakeShared<testing_support::ScriptedJudgeGateway>(),
                          .policy_decisions = MakeShared<testing_support::RecordingPolicyDecisionEvents>(),
                          .policy_redactor = MakeShared<SecretLineRedactor>()};
    // The composition returns a factory for each vendor it builds. The element is taken by
    // non-const reference so that the matching one can be moved out; the rest go away with the
    // list after the loop.
    for (std::shared_ptr<IHostedAgentRuntimeFactory>& factory :
         BuildAcpRuntimeFactories(config, std::move(parts), std::move(shared), listing_->Listing())) {
      if (factory->Vendor() == AcpVendorDescriptors::Gemini().Vendor()) factory_ = std::move(factory);
    }
    ASSERT_TRUE(factory_) << "the composition builds no Gemini factory";
  }

  RuntimeStartContext Context(std::string prompt) const {
    RuntimeStartContext context;
    // The same id is written out in RelayBatchSender and in the permission test's check of the
    // relayed question, so the three have to change together.
    context.agent_id = "agent-g";
    context.source_repo_path = (root_ / "project").string();
    context.server_url = server_.base_url();
    context.brindaval_path = "/opt/drav/bin/drav";
    context.work = WorkLocation::kOwnedWorktree;
    context.prompt = std::move(prompt);
    // The same marker script as in the CLI's settings, with another argument: had the CLI started
    // it, it would have left marker_ + "-started-launched".
    context.mcp_servers = std::make_shared<const McpServerSet>(
        McpServerSet{{AcpMcpServerSpec{.name = "launched", .command = marker_, .args = {"launched"}}}});
    return context;
  }

  // Starts the launch and keeps its runtime for the tear-down.
  void Launch(std::string prompt) {
    MakeFactory();
    // A fatal assertion inside MakeFactory returns from MakeFactory alone, so the factory is
    // checked again before it is dereferenced.
    ASSERT_TRUE(factory_);
    // When a coroutine throws, co_spawn completes with the exception and a default-made value. The
    // optional provides that value whether or not Result itself can be default-made.
    std::optional<Result<HostedRuntimeStart>> outcome = OnLoop(
        [&, context = Context(std::move(prompt))]() -> asio::awaitable<std::optional<Result<HostedRuntimeStart>>> {
          // The coroutine reads context through the lambda object, not from a copy in its own
          // frame. The lambda is OnLoop's parameter and so stays alive while OnLoop waits for the
          // start to finish.
          co_return co_await factory_->StartAsync(context, {});
        });
    ASSERT_TRUE(outcome.has_value());
    Result<HostedRuntimeStart>& started = *outcome;
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->roles.transcript);
    runtime_ = started->roles.runtime;
    transcript_ = started->roles.transcript;
    // A borrowed view of runtime_ for Counters and CurrentPhase, which the tests call on the
    // concrete class. The cast gives null if the factory made another kind of runtime, and the
    // next line catches that.
    acp_ = dynamic_cast<AcpHostedRuntime*>(runtime_.get());
    ASSERT_NE(acp_, nullptr);
  }

  template <typename T>
  T Read(const std::function<T()>& read) {
    // T must be default-constructible and assignable. Callers name it, as in Read<pid_t>, because
    // a lambda does not let it be deduced through std::function.
    T value{};
    loop_.Do([&] { value = read(); });
    return value;
  }

  // The transcript's envelopes up to and including the first of `kind`.
  std::vector<AcpEventEnvelope> ReadUntil(std::string_view kind) {
    // Reading consumes: a second call goes on after the last envelope returned, which the
    // reconnect test relies on to skip the first turn. The forwarder reads the same source, so a
    // test uses either this or StartForwarding.
    std::vector<AcpEventEnvelope> read;
    while (true) {
      std::optional<AcpEventEnvelope> envelope = OnLoop([&] { return (*transcript_)->ReadEnvelopeAsync({}); });
      // The transcript ended before the wanted kind came. The result then lacks it and may be
      // empty, so callers check for emptiness or look at the last envelope.
      if (!envelope) break;
      read.push_back(*envelope);
      if (envelope->kind == kind) break;
    }
    return read;
  }

  // The server accepts every batch whole, as the team server does.
  std::optional<test_server::InvocationAnswer> AcknowledgeBatch(const signalr::HubMessage& message) {
    // Stays -1 for a message without three arguments or with an empty batch, and then the
    // acknowledged number below does not move.
    int64_t last = -1;
    if (message.arguments.size() == 3) {
      boost::json::value batch = boost::json::parse(message.arguments[2]);
      for (const boost::json::value& envelope : batch.as_array()) last = envelope.at("seq").to_number<int64_t>();
    }
    // Taken after the parsing, so the lock covers just the shared counter and the answer made from
    // it.
    std::lock_guard lock(mutex_);
    // The number does not go back. With 4 accepted, a batch of 5, 6 and 7 answers 7; if the batch
    // of 3 and 4 came again after that, the answer would still be 7.
    accepted_ = std::max(accepted_, last);
    return test_server::InvocationAnswer{
        .result = R"({"accepted_seq":)" + std::to_string(accepted_) + R"(,"persisted_seq":)" +
                  std::to_string(accepted_) + R"(,"rejected":false})"};
  }

  // Forwards the runtime's transcript to the server, as a fresh binding.
  void StartForwarding() {
    // The promise carries the Result out of the loop's lambda without an empty Result having to be
    // declared first.
    std::promise<Result<std::shared_ptr<AcpTranscriptForwarder>>> created;
    loop_.Do([&] {
      AcpTranscriptForwarder::Setup setup{.executor = loop_.executor(),
                                          .reader = MakeShared<TranscriptSourceEnvelopeReader>(*transcript_),
                                          .logger = Logger("GeminiJob.Forwarder")};
      // This envelope opens the numbered stream: the streaming test expects it alone in the first
      // batch, as session_started with seq 0. Its time is a constant, while folder, model and
      // session id come from the live transcript.
      setup.initial_envelope = AcpEventTranslator::BuildSessionStarted(
          0, "2026-01-01T00:00:00Z", (*transcript_)->Cwd(), (*transcript_)->ResolvedModel(), (*transcript_)->AcpSessionId(),
          std::nullopt, std::nullopt);
      created.set_value(AcpTranscriptForwarder::Create(
          std::move(setup), MakeShared<RelayBatchSender>(connection_, (*transcript_)->AcpSessionId().value_or("")),
          SystemClock()));
    });
    Result<std::shared_ptr<AcpTranscriptForwarder>> forwarder = created.get_future().get();
    ASSERT_TRUE(forwarder) << forwarder.error().message;
    forwarder_ = *forwarder;
    // The lambda captures nothing and takes the forwarder and the token as parameters, because
    // parameters are moved into the coroutine's frame. Captures would stay in the lambda object,
    // which is gone at the end of this statement while the coroutine runs on.
    forwarding_.emplace(asio::co_spawn(
        loop_.executor(),
        [](std::shared_ptr<AcpTranscriptForwarder> forwarder, CancelToken cancel) -> asio::awaitable<Result<void>> {
          co_return co_await forwarder->RunAsync(std::move(cancel));
        }(forwarder_, forwarding_cancel_.Token()),
        asio::use_future));
  }

  // Every envelope the server received, batch by batch.
  std::vector<std::vector<boost::json::object>> ReceivedBatches() const {
    // The batches are kept apart, not flattened, because the streaming test checks what travelled
    // alone in the first one.
    std::vector<std::vector<boost::json::object>> batches;
    for (const test_server::ReceivedMessage& m : server_.Records().messages) {
      if (m.message.type != signalr::MessageType::kInvocation || m.message.target != "AcpSessionEvents") continue;
      std::vector<boost::json::object>& batch = batches.emplace_back();
      const boost::json::value parsed = boost::json::parse(m.message.arguments.at(2));
      for (const boost::json::value& envelope : parsed.as_array()) {
        batch.push_back(envelope.as_object());
      }
    }
    return batches;
  }

  // True only for an envelope whose whole text equals `text`. An answer spread over two envelopes
  // does not match, so waiting on this also requires the streamed pieces to have been joined.
  bool ServerReceivedAssistantText(std::string_view text) const {
    for (const auto& batch : ReceivedBatches()) {
      for (const boost::json::object& envelope : batch) {
        const boost::json::value* kind = envelope.if_contains("kind");
        const boost::json::value* said = envelope.if_contains("text");
        if (kind && said && said->is_string() && *kind == "assistant_text" && said->as_string() == text) return true;
      }
    }
    return false;
  }

  // Linux ends each argument in this file with a zero byte, so reading up to '\0' keeps spaces
  // inside an argument: "node\0a b\0" gives "node" and "a b". For a process that is gone the file
  // does not open and the result is empty.
  std::vector<std::string> ChildArguments(pid_t pid) const {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(file, argument, '\0')) arguments.push_back(argument);
    return arguments;
  }

  std::string program_;
  std::string marker_;
  std::optional<testing_support::TestModelListing> listing_;
  // Written by the server's thread and the loop's: declared before both.
  std::mutex mutex_;
  // -1 means nothing accepted yet, one below the first number, 0.
  int64_t accepted_ = -1;
  Shared<testing_support::RecordingAcpPidRecord> pid_record_ = MakeShared<testing_support::RecordingAcpPidRecord>();
  std::optional<testing_support::GeminiModelStandIn> model_;
  test_server::TestHubServer server_;
  DaemonConfig config_;
  Shared<DaemonStatusNotifier> status_ = MakeShared<DaemonStatusNotifier>();
  // The connection, factory, runtime and forwarder are declared after the loop, so they are
  // destroyed while it still exists, even when a test ends early.
  testing_support::LoopThread loop_;
  drav::NoAgentsRegistrationSource no_agents_;
  drav::testing_support::NoDisabledSessions no_disabled_sessions_;
  std::shared_ptr<ServerConnection> connection_;
  std::shared_ptr<IHostedAgentRuntimeFactory> factory_;
  std::shared_ptr<IHostedAgentRuntime> runtime_;
  std::optional<Shared<IAcpTranscriptSource>> transcript_;
  AcpHostedRuntime* acp_ = nullptr;
  std::shared_ptr<AcpTranscriptForwarder> forwarder_;
  CancelSource forwarding_cancel_;
  // Empty means that no forwarding was started or that its result was already taken; TearDown
  // depends on that meaning.
  std::optional<std::future<Result<void>>> forwarding_;
};

// The launch runs the CLI with the descriptor's exact arguments, its
// streamed turn reaches the server numbered in order, and a graceful stop
// leaves no process.
TEST_F(GeminiJobTest, AStreamedTurnReachesTheServerInOrderAndTheStopIsClean) {
  // The three pieces Hel, lo and " there" are awaited below as the single text "Hello there".
  Launch("stream:Hel|lo| there");
  // Kept in a local because the process is looked up by this number again after the runtime has
  // been disposed.
  const pid_t pid = Read<pid_t>([&] { return static_cast<pid_t>(runtime_->Pid()); });
  ASSERT_GT(pid, 0);

  // The program is node running the CLI's script: the arguments after it
  // are the interactive launch's, and the MCP allowlist names no server
  // anyone could configure.
  const std::vector<std::string> arguments = ChildArguments(pid);
  // Fatal, since the iterator arithmetic on the next line needs at least four elements. It also
  // stops the test if the child's command line could not be read.
  ASSERT_GE(arguments.size(), 4u);
  const std::vector<std::string> tail(arguments.end() - 4, arguments.end());
  EXPECT_EQ(tail[0], "--experimental-acp");
  EXPECT_EQ(tail[1], "--skip-trust");
  EXPECT_EQ(tail[2], "--allowed-mcp-server-names");
  // The prefix "drav-deny-" is 10 characters long and 32 more follow, 42 in total.
  EXPECT_TRUE(tail[3].starts_with("drav-deny-") && tail[3].size() == 10 + 32) << tail[3];

  // The prompt went out with the launch, before this call, so the test also covers envelopes made
  // before anyone read the transcript.
  StartForwarding();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ServerReceivedAssistantText("Hello there"); }, kGeminiStepLimit))
      << "the streamed text never reached the server";

  // The opening envelope went alone; the numbers run on without a gap, the
  // person's message before the answer.
  const std::vector<std::vector<boost::json::object>> batches = ReceivedBatches();
  ASSERT_FALSE(batches.empty());
  ASSERT_EQ(batches.front().size(), 1u);
  EXPECT_EQ(batches.front().front().at("kind"), "session_started");
  std::vector<int64_t> numbers;
  std::vector<std::string> kinds;
  for (const auto& batch : batches) {
    for (const boost::json::object& envelope : batch) {
      numbers.push_back(envelope.at("seq").to_number<int64_t>());
      kinds.emplace_back(envelope.at("kind").as_string());
    }
  }
  // Numbering runs across batch borders: batches holding 0, then 1 and 2, then 3 are right, while
  // a repeated or skipped number fails at its position.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int64_t>(i)) << "envelope " << i;
  const auto user = std::find(kinds.begin(), kinds.end(), "user_message");
  const auto answer = std::find(kinds.begin(), kinds.end(), "assistant_text");
  // If user_message is missing, find gives end(), which is not less than the answer's position, so
  // that case fails too. The answer itself is known to be there from the wait above.
  EXPECT_LT(user, answer);

  // The deny-all allowlist keeps the CLI from starting any MCP server, the
  // one in its settings and the one handed to the session alike (without
  // the flag it starts both).
  for (const char* who : {"configured", "launched"}) {
    // Looked at after a whole turn has been answered, when the CLI has long passed its session
    // start.
    EXPECT_FALSE(std::filesystem::exists(marker_ + "-started-" + who)) << who;
  }

  // The CLI called the stand-in with the dummy key: the scrubbed
  // environment reached it.
  bool keyed = false;
  for (const drav::testing::ReceivedRequest& request : model_->Requests()) {
    if (request.target.find(":streamGenerateContent?alt=sse") == std::string::npos) continue;
    keyed = request.Header("x-goog-api-key") == "dummy-key-for-the-stand-in";
  }
  EXPECT_TRUE(keyed);

  OnLoop([&] { return runtime_->RequestGracefulStopAsync(); });
  OnLoop([&] { return runtime_->DisposeAsync(); });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return testing_support::IsGone(pid); }, kGeminiStepLimit));
  EXPECT_TRUE(Read<bool>([&] { return runtime_->HasExited(); }));
  // The disposed runtime's transcript ends, and with it the forwarding.
  ASSERT_EQ(forwarding_->wait_for(kGeminiStepLimit), std::future_status::ready) << "forwarding outlived the runtime";
  // The future is ready by now, so get() does not block; an exception from the forwarding would
  // surface here.
  const Result<void> forwarded = forwarding_->get();
  // get() leaves the future without a state, and waiting on it again would be undefined. Emptying
  // the optional makes TearDown skip that wait.
  forwarding_.reset();
  EXPECT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_TRUE(Read<bool>([&] { return forwarder_->Completed(); }));
  // Watches the runtime without owning it. Once the fixture's own references are dropped on the
  // next line, it expires only when no coroutine or callback holds the runtime any more.
  std::weak_ptr<IHostedAgentRuntime> left = runtime_;
  loop_.Do([&] { runtime_.reset(); transcript_.reset(); forwarder_.reset(); });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return left.expired(); }, kGeminiStepLimit))
      << "a task of the runtime outlived its disposal";
}

// The CLI's own question before writing a file goes to the server as an
// interaction; the server's answer lets the write happen.
TEST_F(GeminiJobTest, APermissionQuestionIsRelayedAndAnswered) {
  // Registered before the launch because the launch prompt itself provokes the question. The
  // result is JSON text, so the quotes inside it are part of the value, and the resolution sent
  // below must carry the same id.
  server_.AnswerInvocations("AcpRequestInteraction", [](const signalr::HubMessage&) {
    return test_server::InvocationAnswer{.result = R"("interaction-1")"};
  });
  Launch("write:note.txt=from the job");

  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& records) {
        return test_server::CountMessages(records, signalr::MessageType::kInvocation, "AcpRequestInteraction") > 0;
      },
      kGeminiStepLimit));
  boost::json::object asked;
  for (const test_server::ReceivedMessage& m : server_.Records().messages) {
    if (m.message.target == "AcpRequestInteraction") asked = boost::json::parse(m.message.arguments.at(0)).as_object();
  }
  EXPECT_EQ(asked.at("kind"), "permission");
  EXPECT_EQ(asked.at("agent_id"), "agent-g");
  // This has to stand between the question and the answer: once the answer is sent, the write may
  // happen at any moment.
  EXPECT_FALSE(std::filesystem::exists(root_ / "project/note.txt")) << "written before the answer";
  std::string allow_once;
  for (const boost::json::value& option : asked.at("options").as_array()) {
    // The option's id is taken from the question itself and found by its kind, so the test depends
    // on no particular id.
    if (option.at("kind") == "allow_once") allow_once = option.at("option_id").as_string();
  }
  ASSERT_FALSE(allow_once.empty()) << boost::json::serialize(asked);

  server_.InvokeClient("AcpInteractionResolved",
                       {R"({"request_id":"interaction-1","decision":{"outcome":"allow_once","selected_option_id":")" +
                        allow_once + R"("}})"});
  // Besides collecting the turn, this waits for the write: the model's closing text follows the
  // tool's result, so the file can be read afterwards.
  const std::vector<AcpEventEnvelope> turn = ReadUntil("assistant_text");
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn.back().text, "written");
  std::ifstream written(root_ / "project/note.txt");
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), "from the job");
  bool tool_seen = false;
  for (const AcpEventEnvelope& envelope : turn) tool_seen |= envelope.tool_call_id.has_value();
  EXPECT_TRUE(tool_seen) << "the write never showed in the transcript";
}

// A child killed with SIGKILL is replaced in place: the new child loads the
// same session (the model sees the earlier turn again) and takes the next
// turn.
TEST_F(GeminiJobTest, AKilledChildIsReplacedByOneThatLoadsTheSession) {
  Launch("stream:first answer");
  // Consumes the first turn's envelopes, so that the later ReadUntil stops at the second answer
  // and not at this one.
  ASSERT_EQ(ReadUntil("assistant_text").back().text, "first answer");
  // The answer's text can arrive before the turn is over. Waiting for idle makes the kill hit a
  // child between turns, not one in the middle of its work.
  OnLoop([&] { return runtime_->WaitForTurnIdleAsync({}); });
  const pid_t first = Read<pid_t>([&] { return static_cast<pid_t>(runtime_->Pid()); });
  const std::optional<std::string> session = Read<std::optional<std::string>>([&] { return (*transcript_)->AcpSessionId(); });
  ASSERT_TRUE(session);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return Read<bool>([&] {
          // Both conditions are needed. Just after the kill the phase may still read kRunning for
          // the dead child, and the count alone would not show that the new one is ready for
          // input. Reading them in one step on the loop gives a consistent pair.
          return acp_->Counters().resume_count == 1 && acp_->CurrentPhase() == AcpHostedRuntime::Phase::kRunning;
        });
      },
      kGeminiStepLimit))
      << "no reconnect after the kill";
  const pid_t second = Read<pid_t>([&] { return static_cast<pid_t>(runtime_->Pid()); });
  EXPECT_NE(second, first);
  // The whole list is compared, so the killed child's pid must have left the record as well as the
  // new one entered it.
  EXPECT_EQ(pid_record_->Pids(), std::vector<pid_t>{second});
  EXPECT_EQ(Read<std::optional<std::string>>([&] { return (*transcript_)->AcpSessionId(); }), session);

  const Result<void> sent = OnLoop([&] { return runtime_->SendUserInputAsync("stream:second answer"); });
  ASSERT_TRUE(sent) << sent.error().message;
  const std::vector<AcpEventEnvelope> after = ReadUntil("assistant_text");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().text, "second answer");
  const std::vector<std::string> turns = model_->TurnRequests();
  ASSERT_GE(turns.size(), 2u);
  // The second prompt does not contain the words "first answer", so finding them in the newest
  // request shows that they came from the loaded history.
  EXPECT_NE(turns.back().find("first answer"), std::string::npos)
      << "the new child's model request lacks the loaded session's history";
}

}  // namespace
}  // namespace drav
