/*
 * Exercises the daemon's local control socket from the client side: agents are put into a real
 * orchestrator's table, the control's routes are served on a Unix socket in the scratch directory,
 * and reply frames are compared exactly. The client, the daemon side and the test share one
 * io_context, so nothing happens until a test drives that loop, and timeouts run on a manual clock
 * moved by hand. A test calls Serve once its parts are ready, then uses Exchange for one request
 * and its replies, or a LocalControlClient for a connection that stays open. Doubles stand in for
 * the runtime, owner input, recorder and launcher, and record what reached them. Tear-down closes
 * the clients first, then the server, the orchestrator and the control. The last part swaps in a
 * real pseudo-terminal to test spawning.
 */
#include "daemon/orchestrator/local/local_agent_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <memory>

#include "core/control/frame_io.h"
#include "core/fs/path_safety.h"
#include "core/harness/claude/claude_paths.h"
#include "core/http/credentials.h"
#include "core/recording/session_ids.h"
#include "core/recording/watcher_paths.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/host/agent_control_routes.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/control_server_harness.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/local_client_writer_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace std::chrono_literals;
using orchestrator_testing::ExitedRuntime;
using orchestrator_testing::ShPipeline;
using testing_support::AwaitInTest;

// A runtime that records what the attach loop does to its terminal; an ACP
// transcript source, whose agent is given the terminal role only when
// `terminal` holds.
class LocalControlRuntime : public ExitedRuntime, public IAcpTranscriptSource {
 public:
  // With `acp_session` left out the agent has no session id to report. Tests that wait for a
  // session pass one here, so the id is known from the start and only the transcript binding is
  // still to come.
  explicit LocalControlRuntime(bool terminal = true, std::optional<std::string> acp_session = std::nullopt)
      : terminal_(terminal), acp_session_(std::move(acp_session)) {}
  bool HasExited() const override { return exited; }
  std::string Vendor() const override { return "claude"; }
  // The refusal comes before the push, so `raw` holds accepted input only. A test can therefore
  // take an empty `raw` as proof that no keystroke got through.
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override {
    if (refuse_raw) co_return Error::Make(ErrorReason::kInvalidOperation, "no raw input");
    raw.push_back(std::move(bytes));
    co_return Result<void>();
  }
  void Resize(uint16_t cols, uint16_t rows) override { resizes.push_back(TerminalSize{cols, rows}); }
  std::optional<std::string> AcpSessionId() const override { return acp_session_; }
  std::optional<std::string> Cwd() const override { return std::nullopt; }
  std::optional<std::string> ResolvedModel() const override { return std::nullopt; }
  bool Reopened() const override { return false; }
  // Yields no envelope at once, so whoever reads this transcript finds it finished instead of
  // waiting on it.
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken) override {
    co_return std::nullopt;
  }

  // The agent's roles: this runtime's, less the terminal unless it has one.
  static HostedRuntimeRoles RolesOf(const Shared<LocalControlRuntime>& runtime) {
    // The class implements the terminal calls whatever the flag says, so the role has to be taken
    // away after construction. Without that step an agent made with `terminal` false would still
    // accept an attach.
    HostedRuntimeRoles roles(runtime);
    if (!runtime->terminal_) roles.terminal = nullptr;
    return roles;
  }

  bool exited = false;
  // May be switched on in the middle of a test: it is read on each call, so an attachment that was
  // typing happily a moment ago gets its next input refused.
  bool refuse_raw = false;
  std::vector<std::string> raw;
  // Sizes in the order they were applied, not the sizes clients asked for; the last entry is the
  // terminal's present size.
  std::vector<TerminalSize> resizes;

 private:
  bool terminal_;
  std::optional<std::string> acp_session_;
};

// A plain terminal runtime (not a transcript source).
class LocalControlPtyLike : public ExitedRuntime {
 public:
  // Reports a live process for good, so an attachment to this runtime ends through the client or
  // the daemon and not through an exit.
  bool HasExited() const override { return false; }
  std::optional<int> ExitCode() const override { return std::nullopt; }
  std::string Vendor() const override { return "claude"; }
  void Resize(uint16_t cols, uint16_t rows) override { resizes.push_back(TerminalSize{cols, rows}); }
  std::vector<TerminalSize> resizes;
};

// One client connection over the real socket: its request, then every
// frame the daemon writes, collected until the close.
class LocalControlClient {
 public:
  // The client runs on the same io_context as the daemon under test, so both sides advance only
  // while the test drives the loop. No connection is made before Open.
  LocalControlClient(asio::io_context& io, std::string path) : io_(io), path_(std::move(path)), socket_(io) {}

  // Returns before anything has been sent; a caller has to drive the loop and wait for a frame or
  // a flag. The request is taken by value and moved into the coroutine, so it outlives this call.
  // With `read` false the replies pile up in the socket, as with a client that has stopped
  // reading.
  void Open(LocalFrame request, bool read = true) {
    asio::co_spawn(io_, Connect(std::move(request), read), testing_support::FailTestOnException{"client"});
  }
  // Meant for a client opened with `read` false. On any other client it would start a second
  // reader on the same socket, and the two would share out the frames between them.
  void StartReading() {
    asio::co_spawn(io_, ReadAll(), testing_support::FailTestOnException{"client reader"});
  }
  void Send(LocalFrame frame) {
    asio::co_spawn(io_, Write(std::move(frame)), testing_support::FailTestOnException{"client write"});
  }
  // The error is dropped because a client may be closed twice: once by its test and again by
  // TearDown, which closes them all.
  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Replay and live output, in order.
  std::string Output() const {
    // The attached frame carries what the agent wrote before the client joined, and stdout frames
    // carry what follows. Joining them in arrival order makes a chunk that is repeated or lost at
    // the seam show up in a plain string comparison.
    std::string text;
    for (const LocalFrame& frame : frames) {
      if (frame.type == FrameType::kStdout) text += frame.bytes;
      if (frame.type == FrameType::kAttached || frame.type == FrameType::kAttachedReadOnly) {
        if (auto parts = FrameCodec::ParseAttached(frame)) text += parts->replay;
      }
    }
    return text;
  }
  bool Has(FrameType type) const {
    return std::any_of(frames.begin(), frames.end(), [&](const LocalFrame& f) { return f.type == type; });
  }

  // Filled by ReadAll in arrival order and kept after the close, so a test can still look at the
  // first and the last frame of a finished connection.
  std::vector<LocalFrame> frames;
  // Set once the request has been written, which is later than the connect itself. It does not
  // mean that the daemon has read the request.
  bool connected = false;
  // Set by the reader alone, so it stays false on a client opened with `read` false until
  // StartReading has run to the end of the stream.
  bool closed = false;

 private:
  asio::awaitable<void> Connect(LocalFrame request, bool read) {
    // A failed connect throws, and the handler given to co_spawn turns that into a test failure
    // instead of a silent wait.
    co_await socket_.async_connect(stream_protocol::endpoint(path_), asio::use_awaitable);
    (void)co_await FrameIo::Write(socket_, request);
    connected = true;
    if (read) co_await ReadAll();
  }
  asio::awaitable<void> ReadAll() {
    for (;;) {
      auto frame = co_await FrameIo::Read(socket_);
      // Two things end the collection: a read that failed, and a read that succeeded but brought
      // no frame. Both count as the close, so `closed` alone does not tell them apart.
      if (!frame || !*frame) break;
      frames.push_back(std::move(**frame));
    }
    closed = true;
  }
  // The write's result is ignored because the daemon may have closed the connection already; tests
  // judge by the frames they receive.
  asio::awaitable<void> Write(LocalFrame frame) { (void)co_await FrameIo::Write(socket_, frame); }

  asio::io_context& io_;
  std::string path_;
  stream_protocol::socket socket_;
};

// Owner input answered by `deliver`.
class FnOwnerInput final : public IOwnerInput {
 public:
  using Deliver = std::function<asio::awaitable<OwnerInputDelivery>(std::shared_ptr<AgentInstance>, std::string,
                                                                    std::vector<std::string>)>;
  explicit FnOwnerInput(Deliver deliver) : deliver_(std::move(deliver)) {}
  asio::awaitable<OwnerInputDelivery> DeliverAsync(std::shared_ptr<AgentInstance> agent, std::string text,
                                                   std::vector<std::string> ids) override {
    // Hands back the function's own awaitable without being a coroutine itself. The function
    // object sits in `deliver_`, and a coroutine lambda reads its captures from there, so this
    // object has to outlive every delivery it started.
    return deliver_(std::move(agent), std::move(text), std::move(ids));
  }

 private:
  Deliver deliver_;
};

// Fixture that joins a real orchestrator, a launch pipeline running `sh` children, and the control
// served on a socket. SetUp stops short of serving, so that a test can first change the parts, the
// owner input or the delivery hold. A test must call Serve before Exchange or Client, since both
// need the server's path.
class LocalAgentControlTest : public orchestrator_testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    pipeline_ = std::make_unique<ShPipeline>(io_.get_executor(), clock_);
    AgentOrchestratorOptions options = BaseOptions();
    // No lane published: launches run inline.
    options.defer_processor_publication = true;
    StartOrchestrator(std::move(options), "orch");
    // The pipeline is built before the orchestrator and can be told of it only now. Dispatch
    // starts last, when both ends of the launch path exist.
    pipeline_->orchestrator = orchestrator_.get();
    StartDispatch(*pipeline_);
  }

  void TearDown() override {
    // Attachments end with their clients; the server stops only after
    // their handlers returned.
    for (auto& client : clients_) client->Close();
    // Closing a socket only starts a detach; the daemon notices it while the loop runs. Counting
    // the attached clients of every agent shows when the attach loops have let go.
    EXPECT_TRUE(Drive([this] {
      for (const auto& agent : orchestrator_->Table().Agents()) {
        if (agent->terminal_clients.Count() != 0) return false;
      }
      return true;
    })) << "a terminal client stayed attached";
    // The count drops inside the attach handler, so one more poll lets the handlers that are ready
    // run on before the server is stopped.
    io_.poll();
    server_.Stop();
    EndOrchestrator();
    // The routes were built from this control, so the server has to be stopped before the control
    // goes.
    control_.reset();
    OrchestratorFixture::TearDown();
  }

  // Covers both kinds of pump: those of agents launched through the pipeline and those the spawn
  // tests start, which raise the same counter.
  bool PumpsEnded() override { return pipeline_->pumps == 0; }

  // The fixture's parts: sizes to `sizes_`.
  LocalControlParts Parts() { return orchestrator_testing::TestLocalControlParts(*fence_, root_, sizes_); }

  // Builds the control with `parts` and serves it on a real socket.
  void Serve(std::optional<LocalControlParts> parts = std::nullopt,
             std::optional<Shared<IOwnerInput>> input = std::nullopt) {
    // The default owner input records each delivery and accepts it. Tests that need another answer
    // pass their own.
    if (!input) {
      input = MakeShared<FnOwnerInput>([this](std::shared_ptr<AgentInstance> agent, std::string text,
                                              std::vector<std::string> ids) -> asio::awaitable<OwnerInputDelivery> {
        // Recorded before the wait below, so a test can see that a delivery has begun while it is
        // still being held.
        delivered_.push_back({agent->id, text, ids});
        // Read when a delivery runs, not when the input is built, so the hold needs to exist
        // before the message is sent.
        if (hold_delivery_) co_await hold_delivery_->Wait();
        // A quit command to an agent without a terminal is answered with a request to stop it.
        // Where there is a terminal the same text counts as ordinary input and is delivered.
        if (InputWire::IsQuitCommand(text) && !agent->HasTerminal()) {
          co_return OwnerInputDelivery{.kind = OwnerInputDelivery::Kind::kQuitRequested, .reason = "", .detail = ""};
        }
        // Reached only after the hold is released, so the counter tells a finished delivery from
        // one that was dropped while waiting. Quit requests return earlier and are not counted.
        delivery_settled_++;
        co_return OwnerInputDelivery{};
      });
    }
    // Given parts are moved into the control, so a test that wants to steer the recorder keeps its
    // own handle to it; otherwise a fresh default set is made.
    control_ = std::make_unique<LocalAgentControl>(orchestrator_->LocalParts(), ConfigRoot((root_ / "config").string()),
                                                   Recovery(), titles_, renames_, *input, worktrees_.manager,
                                                   parts ? std::move(*parts) : Parts(), Logger("local"));
    ControlRoutes routes;
    AddAgentControlRoutes(routes, *control_);
    server_.Start((root_ / "control.sock").string(), std::move(routes));
  }

  // Keeps the runtime's `terminal` flag in force. The other overload takes the roles as they are
  // built from the runtime, which would leave the terminal in place.
  std::shared_ptr<AgentInstance> PutAgent(std::string id, std::string_view status,
                                          const Shared<LocalControlRuntime>& runtime,
                                          LaunchKind kind = LaunchKind::kDefault) {
    return PutAgent(std::move(id), status, LocalControlRuntime::RolesOf(runtime), kind);
  }
  // Puts an agent into the table without a launch, so there is no child process and no output
  // pump. Leaving the runtime out gives it an already exited one, which is enough for tests that
  // read only the agent's own fields.
  std::shared_ptr<AgentInstance> PutAgent(std::string id, std::string_view status,
                                          std::optional<HostedRuntimeRoles> runtime = std::nullopt,
                                          LaunchKind kind = LaunchKind::kDefault) {
    auto agent = std::make_shared<AgentInstance>(io_.get_executor(),
                                                 AgentInstance::Launch{.id = std::move(id), .vendor = "claude"},
                                                 runtime ? *runtime : HostedRuntimeRoles(MakeShared<ExitedRuntime>()));
    // Set ahead of Publish, so the table does not show the agent under the default kind. The
    // status goes through the table afterwards, on the agent already published.
    agent->kind = kind;
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, status);
    return agent;
  }

  // A real `sh` child launched through the orchestrator's pipeline.
  std::shared_ptr<AgentInstance> LaunchSh(const std::string& id, std::string script, LaunchKind kind = LaunchKind::kDefault) {
    // The pipeline finds its script by agent id, so it must be in place before the launch is
    // dispatched.
    pipeline_->scripts[id] = ShPipeline::Script{.text = std::move(script), .behaviour = {}, .is_private = false};
    LaunchAgentCommand command;
    command.agent_id = id;
    command.prompt = "go";
    command.vendor = "test";
    command.repo_path = root_.string();
    command.kind = kind;
    asio::co_spawn(io_, dispatch_->HandleLaunchAgent(std::move(command)),
                   testing_support::FailTestOnException{"launch"});
    // Waits for publication, not for the launch to finish; a test can thus hold a launch open and
    // still get its agent. When nothing is published the expectation fails and null comes back,
    // which is why some callers assert on the result.
    EXPECT_TRUE(Drive([&] { return orchestrator_->Table().Find(id) != nullptr; }));
    return orchestrator_->Table().Find(id);
  }

  // One connection for one request, collecting the replies until the daemon closes. An exchange
  // that gives no result turns into an empty list, so callers fail on a size check or in `at(0)`
  // instead of reading a frame that is not there.
  std::vector<LocalFrame> Exchange(LocalFrame request) {
    return AwaitInTest(io_, testing_support::ControlExchangeOnce(server_.Path(), std::move(request)))
        .value_or(std::vector<LocalFrame>{});
  }

  // Each client has its own allocation, so a reference returned earlier stays good when the vector
  // grows. Tests rely on this when they hold two clients at once.
  LocalControlClient& Client() {
    clients_.push_back(std::make_unique<LocalControlClient>(io_, server_.Path()));
    return *clients_.back();
  }

  struct Delivered {
    std::string agent_id;
    std::string text;
    std::vector<std::string> ids;
  };

  std::unique_ptr<ShPipeline> pipeline_;
  // Shared with the control built in Serve, so a test can install its rename function beforehand
  // and read the results afterwards.
  Shared<orchestrator_testing::FnTitlePort> titles_ = MakeShared<orchestrator_testing::FnTitlePort>();
  Shared<orchestrator_testing::RecordedTitleRenames> renames_ =
      MakeShared<orchestrator_testing::RecordedTitleRenames>();
  Shared<orchestrator_testing::SizeRecordingHub> sizes_ = MakeShared<orchestrator_testing::SizeRecordingHub>();
  testing_support::RealWorktreeManager worktrees_;
  std::unique_ptr<LocalAgentControl> control_;
  testing_support::ControlServerHarness server_{io_};
  std::vector<std::unique_ptr<LocalControlClient>> clients_;
  // Every message that reached owner input, in order. Empty after a refusal, which is how the
  // tests show that a refused text went no further.
  std::vector<Delivered> delivered_;
  int delivery_settled_ = 0;
  // Null lets deliveries finish at once; when set, they wait until the test sets the event.
  std::unique_ptr<Event> hold_delivery_;
  // The pipeline gets only a raw pointer to this event. The fixture owns it so that it is still
  // there when the launch waiting on it resumes during tear-down.
  std::unique_ptr<Event> held_launch_;
};

// ---- list and status rows ----

TEST_F(LocalAgentControlTest, ListOnAnEmptyDaemonIsOneEmptyFrame) {
  Serve();
  std::vector<LocalFrame> replies = Exchange(LocalFrame::Text(FrameType::kList, ""));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, FrameType::kAgentList);
  // Rows are joined by line breaks with none at the end, so a table without agents gives an empty
  // text in a frame that is still sent.
  EXPECT_EQ(replies[0].text, "");
}

TEST_F(LocalAgentControlTest, ListCellsFollowTheOptions) {
  Serve();
  auto a = PutAgent("a1", agent_status::kRunning);
  // Tabs and line breaks separate cells and rows, so one inside a value would shift every column
  // after it. Each becomes a single space: `run\n1` is expected back as `run 1`, and `rev\rsides`
  // as `rev sides`.
  a->repo_path = "/repo\twith\ttabs";
  a->flow_run_id = "run\n1";
  a->flow_role = "rev\rsides";
  orchestrator_->Table().SetResolvedTitle(*a, "Title\twith\nbreaks");
  auto b = PutAgent("b2", agent_status::kCompleted, std::nullopt, LaunchKind::kReviewFlow);
  b->repo_path = "/other";
  orchestrator_->Table().SetResolvedTitle(*b, "Plain");

  struct Case {
    std::string options;
    std::string text;
  };
  // The first six cells are id, status, checkout, kind, flow run and flow role. `title` appends a
  // seventh and `title+state` an eighth, while an option the daemon does not know gives the plain
  // row. b2 has no flow, yet its two empty cells stay so that the title keeps its column. The
  // state cell is separate from the status: the Completed b2 still reads `running` there.
  const std::vector<Case> cases = {
      {"", "a1\tRunning\t/repo with tabs\tagent\trun 1\trev sides\nb2\tCompleted\t/other\treview-flow\t\t"},
      {"unknown", "a1\tRunning\t/repo with tabs\tagent\trun 1\trev sides\nb2\tCompleted\t/other\treview-flow\t\t"},
      {"title",
       "a1\tRunning\t/repo with tabs\tagent\trun 1\trev sides\tTitle with breaks\n"
       "b2\tCompleted\t/other\treview-flow\t\t\tPlain"},
      {"title+state",
       "a1\tRunning\t/repo with tabs\tagent\trun 1\trev sides\tTitle with breaks\trunning\n"
       "b2\tCompleted\t/other\treview-flow\t\t\tPlain\trunning"},
  };
  for (const Case& c : cases) {
    std::vector<LocalFrame> replies = Exchange(LocalFrame::Text(FrameType::kList, c.options));
    ASSERT_EQ(replies.size(), 1u) << c.options;
    EXPECT_EQ(replies[0].type, FrameType::kAgentList);
    EXPECT_EQ(replies[0].text, c.text) << "options '" << c.options << "'";
  }
}

TEST_F(LocalAgentControlTest, StatusRowsOrderAndRunningOnlyFields) {
  Serve();
  auto clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity());
  auto late = PutAgent("zz", agent_status::kRunning);
  // Rows are ordered by creation time, then by id. The agents are published as zz, b, a; zz is one
  // second younger and the other two share a time, so the expected order a, b, zz is the reverse
  // of publication and cannot come from the table's own order.
  late->created_at = clock_.UtcNow() + 1s;
  auto early_b = PutAgent("b", agent_status::kCompleted);
  early_b->created_at = clock_.UtcNow();
  // Both agents share one activity clock, so the false values expected for the completed row below
  // come from its status and not from the lack of a clock.
  early_b->activity_clock = clock;
  early_b->model = "  ";
  auto early_a = PutAgent("a", agent_status::kRunning);
  early_a->created_at = clock_.UtcNow();
  early_a->activity_clock = clock;

  std::vector<AgentStatusDto> rows = control_->SnapshotAgentsForStatus();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[1].id, "b");
  EXPECT_EQ(rows[2].id, "zz");
  EXPECT_EQ(rows[1].awaiting_input, false);
  EXPECT_EQ(rows[1].model, std::nullopt) << "a blank model is none";
  EXPECT_EQ(rows[1].turn_attested, false);
  EXPECT_EQ(rows[0].transcript_format, "vendor");
  EXPECT_EQ(rows[0].kind, "agent");

  // A pending launch whose agent is already published shows once, as live.
  auto pending_live = orchestrator_->Admission().TrackPendingLaunch(PendingLaunch{.id = "a"});
  // No vendor is given, and the row shows it as an empty string. The kind appears under its wire
  // name, `review`.
  auto pending = orchestrator_->Admission().TrackPendingLaunch(
      PendingLaunch{.id = "p", .kind = LaunchKind::kReview, .created_at = clock_.UtcNow()});
  std::vector<PendingLaunchDto> pending_rows = control_->SnapshotPendingForStatus();
  ASSERT_EQ(pending_rows.size(), 1u);
  EXPECT_EQ(pending_rows[0].id, "p");
  EXPECT_EQ(pending_rows[0].kind, "review");
  EXPECT_EQ(pending_rows[0].vendor, "");
  EXPECT_TRUE(control_->BusyForStatus());
}

TEST_F(LocalAgentControlTest, AgentSessionWaitsForTheTranscriptBindingUpToTenSeconds) {
  Serve();
  const std::string session = "0123456789abcdef0123456789abcdef";
  // The runtime knows its session from the start but the transcript is not bound yet. An early
  // reply holding the session would mean that the binding check had been skipped.
  auto runtime = MakeShared<LocalControlRuntime>(false, session);
  auto agent = PutAgent("acp", agent_status::kStarting, runtime);

  // Neither live nor pending: at once, empty.
  std::vector<LocalFrame> unknown = Exchange(LocalFrame::Text(FrameType::kAgentSession, "nobody"));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].type, FrameType::kAgentSessionReply);
  EXPECT_EQ(unknown[0].text, "");

  // Unbound: polls every 100 ms until 10 s have passed, then answers empty.
  auto replies = std::make_shared<std::optional<std::vector<LocalFrame>>>();
  const auto started = clock_.SteadyNow();
  // The lambda takes its values as parameters because parameters are copied into the coroutine.
  // Captures would live in the temporary closure, which is gone before the coroutine resumes.
  asio::co_spawn(
      io_,
      [](std::string path, std::shared_ptr<std::optional<std::vector<LocalFrame>>> out) -> asio::awaitable<void> {
        *out = co_await testing_support::ControlExchangeOnce(path, LocalFrame::Text(FrameType::kAgentSession, "acp"));
      }(server_.Path(), replies),
      testing_support::FailTestOnException{"session"});
  auto run_a_little = [this] { testing_support::RunLoopFor(io_, 10ms); };
  // Each round moves the manual clock by 100 ms, so ten seconds take about 100 rounds. The limit
  // of 400 is slack that turns a missing answer into a failure instead of an endless loop.
  for (int polls = 0; polls < 400 && !replies->has_value(); ++polls) {
    // The loop runs before the clock moves, so that the daemon has its next timer registered; an
    // advance made earlier would pass unseen.
    run_a_little();
    // Leaving before the next advance keeps the measured time at the moment of the answer.
    if (replies->has_value()) break;
    clock_.Advance(100ms);
  }
  ASSERT_TRUE(replies->has_value());
  EXPECT_GE(clock_.SteadyNow() - started, 10s) << "no answer before the 10 s ran out";
  ASSERT_EQ((*replies)->size(), 1u);
  EXPECT_EQ((**replies)[0].text, "");

  // Bound while waiting: the next poll answers with the session.
  replies->reset();
  asio::co_spawn(
      io_,
      [](std::string path, std::shared_ptr<std::optional<std::vector<LocalFrame>>> out) -> asio::awaitable<void> {
        *out = co_await testing_support::ControlExchangeOnce(path, LocalFrame::Text(FrameType::kAgentSession, "acp"));
      }(server_.Path(), replies),
      testing_support::FailTestOnException{"session"});
  // Five rounds are half a second, far below the ten-second limit, so the request must still be
  // open when the binding arrives.
  for (int polls = 0; polls < 5; ++polls) {
    run_a_little();
    clock_.Advance(100ms);
  }
  EXPECT_FALSE(replies->has_value());
  agent->SetTranscriptBound(true);
  clock_.Advance(100ms);
  ASSERT_TRUE(Drive([&] { return replies->has_value(); }));
  ASSERT_EQ((*replies)->size(), 1u);
  EXPECT_EQ((**replies)[0].text, session);
}

TEST_F(LocalAgentControlTest, AgentCommandsAreTheAnnouncedList) {
  Serve();
  auto agent = PutAgent("a", agent_status::kRunning);
  // An agent that has announced nothing is answered with an empty JSON array, so the client can
  // parse the reply the same way in both cases.
  EXPECT_EQ(Exchange(LocalFrame::Text(FrameType::kAgentCommands, "a")).at(0).text, "[]");
  agent->commands = std::vector<HostedAgentCommand>{HostedAgentCommand{.name = "review"}};
  const std::string text = Exchange(LocalFrame::Text(FrameType::kAgentCommands, "a")).at(0).text;
  EXPECT_NE(text.find("\"review\""), std::string::npos) << text;
  EXPECT_EQ(text.front(), '[');
}

// ---- attach ----

TEST_F(LocalAgentControlTest, AttachRefusesUnknownAgentsAndAgentsWithoutATerminal) {
  Serve();
  // The agent exists and is running; lacking the terminal role is the only thing that sets it
  // apart. The refusal is therefore an error with its own wording and not the answer for an
  // unknown id.
  PutAgent("acp", agent_status::kRunning, MakeShared<LocalControlRuntime>(false));
  std::vector<LocalFrame> unknown = Exchange(LocalFrame::Text(FrameType::kAttach, "ghost"));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0], LocalFrame::NoSuchAgent("ghost"));
  std::vector<LocalFrame> hosted = Exchange(LocalFrame::Text(FrameType::kAttach, "acp"));
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].type, FrameType::kError);
  EXPECT_EQ(hosted[0].text,
            "acp is a hosted claude agent \u2014 it has no terminal to attach to. Drive it from the dashboard.");
}

TEST_F(LocalAgentControlTest, AttachWhileTheAgentWritesGivesEveryChunkOnceThenTheExit) {
  Serve();
  // 300 lines, a wait for input, 300 more, then exit 7.
  auto agent = LaunchSh("writer",
                        "i=0; while [ $i -lt 300 ]; do echo a$i; i=$((i+1)); done; read go; "
                        "i=0; while [ $i -lt 300 ]; do echo b$i; i=$((i+1)); done; exit 7");
  ASSERT_NE(agent, nullptr);
  // Attaching waits until there is something to replay. The lines a0 to a9 take 3 bytes each and
  // the next ones 4, so 100 bytes are passed with a27 (30 + 18 * 4 = 102), and the attach may fall
  // in the middle of the first batch.
  ASSERT_TRUE(Drive([&] { return agent->output_buffer.Snapshot().size() > 100; }));

  LocalControlClient& first = Client();
  first.Open(LocalFrame::Text(FrameType::kAttachWithRuntime, "writer"));
  ASSERT_TRUE(Drive([&] { return first.Has(FrameType::kAttached); }));
  // This request kind has the runtime announced ahead of the attached frame, so the client knows
  // what it is joining before any output arrives.
  EXPECT_EQ(first.frames.front().type, FrameType::kRuntimeStarted);
  auto runtime = pipeline_->runtimes["writer"];
  // Sent only after the attach has been confirmed, so the second batch reaches the client live
  // while the first is at least partly replay. The expected text then spans the switch from one to
  // the other.
  AwaitInTest(io_, [](std::shared_ptr<orchestrator_testing::ShChildRuntime> r) -> asio::awaitable<bool> {
    co_await r->SendUserInputAsync("go");
    co_return true;
  }(runtime));
  ASSERT_TRUE(Drive([&] { return first.closed; }));

  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "a" + std::to_string(i) + "\n";
  for (int i = 0; i < 300; ++i) expected += "b" + std::to_string(i) + "\n";
  // Whole-string equality fails on a lost chunk, a doubled one and a wrong order alike.
  EXPECT_EQ(first.Output(), expected);
  // The exit frame must come last, after all output, and carry the script's own code of 7.
  ASSERT_EQ(first.frames.back().type, FrameType::kExited);
  EXPECT_EQ(first.frames.back().exit_code, 7);
  EXPECT_EQ(agent->terminal_clients.Count(), 0u);
}

TEST_F(LocalAgentControlTest, ASecondClientReplaysEverythingWithoutDuplicates) {
  Serve();
  auto agent = LaunchSh("echo", "while read l; do [ \"$l\" = exit ] && exit 0; echo \"$l\"; done");
  auto runtime = pipeline_->runtimes["echo"];
  // Blocks until the line has been handed to the child. It does not wait for the echo, so callers
  // go on to drive the loop until the output shows up.
  auto say = [&](std::string line) {
    AwaitInTest(io_, [](std::shared_ptr<orchestrator_testing::ShChildRuntime> r, std::string l) -> asio::awaitable<bool> {
      co_await r->SendUserInputAsync(l);
      co_return true;
    }(runtime, std::move(line)));
  };
  LocalControlClient& first = Client();
  first.Open(LocalFrame::Text(FrameType::kAttach, "echo"));
  ASSERT_TRUE(Drive([&] { return first.Has(FrameType::kAttached); }));
  say("one");
  // The first line has to be through before the second client joins. It then reaches that client
  // in the replay while `two` arrives live; sending the replayed part again would give
  // `one\none\ntwo\n`.
  ASSERT_TRUE(Drive([&] { return first.Output() == "one\n"; }));
  LocalControlClient& second = Client();
  second.Open(LocalFrame::Text(FrameType::kAttach, "echo"));
  ASSERT_TRUE(Drive([&] { return second.Has(FrameType::kAttached); }));
  say("two");
  ASSERT_TRUE(Drive([&] { return first.Output() == "one\ntwo\n" && second.Output() == "one\ntwo\n"; }));
  EXPECT_EQ(agent->terminal_clients.Count(), 2u);

  // A detach closes only the connection that asked for it. No exit frame is sent, since the agent
  // is still running, and the other client stays counted.
  second.Send(LocalFrame::Text(FrameType::kDetach, ""));
  ASSERT_TRUE(Drive([&] { return second.closed; }));
  EXPECT_FALSE(second.Has(FrameType::kExited));
  EXPECT_EQ(agent->terminal_clients.Count(), 1u);
  EXPECT_FALSE(agent->runtime->HasExited()) << "an attachment's end never stops the agent";
}

TEST_F(LocalAgentControlTest, ResizeClampTakesTheSmallestNonZeroColumnsAndRowsEachOnItsOwn) {
  Serve();
  struct Case {
    std::string name;
    std::vector<TerminalSize> clients;
    std::optional<TerminalSize> server;
    std::optional<TerminalSize> applied;
  };
  // Columns and rows are minimised separately, so the result may match no client: 120x40 and
  // 100x50 give 100x40. A zero is left out of the minimum, so 0x30 and 90x0 give 90x30. A server
  // size joins in like one more client. With nobody attached and no server size the terminal is
  // not touched.
  const std::vector<Case> cases = {
      {"two clients", {{120, 40}, {100, 50}}, std::nullopt, TerminalSize{100, 40}},
      {"server smaller", {{120, 40}}, TerminalSize{80, 24}, TerminalSize{80, 24}},
      {"zero columns ignored", {{0, 30}, {90, 0}}, std::nullopt, TerminalSize{90, 30}},
      {"nothing attached", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto runtime = MakeShared<LocalControlPtyLike>();
    auto agent = PutAgent("clamp-" + c.name, agent_status::kRunning, runtime);
    std::vector<std::shared_ptr<LocalSocketSink>> sinks;
    agent->terminal_clients.SetServerSize(c.server);
    for (const TerminalSize& size : c.clients) {
      sinks.push_back(std::make_shared<LocalSocketSink>(MakeShared<testing_support::CountingClientWriter>()));
      // The sink is attached first, because the size given next is recorded against that sink.
      agent->terminal_clients.Add(sinks.back());
      control_->Attach().ApplyResizeClamp(*agent, sinks.back().get(), size);
    }
    // Needed for the case without clients, where the loop above does nothing and the clamp would
    // otherwise not run at all.
    control_->Attach().ClampPty(*agent);
    if (c.applied) {
      ASSERT_FALSE(runtime->resizes.empty()) << c.name;
      // Only the last size counts, since the terminal may be resized after each client: 120x40
      // when the first has reported, then 100x40 with the second.
      EXPECT_EQ(runtime->resizes.back(), *c.applied) << c.name;
      // The agent keeps its own copy of the size, which has to follow what was applied to the
      // terminal.
      EXPECT_EQ(TerminalSize(agent->current_cols, agent->current_rows), *c.applied) << c.name;
    } else {
      EXPECT_TRUE(runtime->resizes.empty()) << c.name;
    }
    // Detached as a closing client would be: tear-down waits for every
    // agent to have none left.
    for (const auto& sink : sinks) agent->terminal_clients.Remove(sink.get());
  }
}

TEST_F(LocalAgentControlTest, DetachingTheSmallerClientRestoresTheLargerSizeAndPrivateSizesStayLocal) {
  const std::vector<std::string>& reported = sizes_->sizes;
  Serve();
  auto runtime = MakeShared<LocalControlPtyLike>();
  auto agent = PutAgent("sized", agent_status::kRunning, runtime);
  auto hidden_runtime = MakeShared<LocalControlPtyLike>();
  auto hidden = PutAgent("hidden", agent_status::kRunning, hidden_runtime);
  hidden->is_private = true;

  LocalControlClient& wide = Client();
  wide.Open(LocalFrame::Text(FrameType::kAttach, "sized"));
  LocalControlClient& narrow = Client();
  narrow.Open(LocalFrame::Text(FrameType::kAttach, "sized"));
  ASSERT_TRUE(Drive([&] { return wide.Has(FrameType::kAttached) && narrow.Has(FrameType::kAttached); }));
  LocalFrame big;
  big.type = FrameType::kResize;
  big.cols = 120;
  big.rows = 40;
  // Narrower but taller than the first client, so the joint size 100x40 takes one number from each
  // and equals neither.
  LocalFrame small = big;
  small.cols = 100;
  small.rows = 50;
  wide.Send(big);
  // Waiting for the first size fixes the order of the two resizes, and makes `back()` valid in the
  // checks that follow.
  ASSERT_TRUE(Drive([&] { return !runtime->resizes.empty(); }));
  narrow.Send(small);
  ASSERT_TRUE(Drive([&] { return runtime->resizes.back() == TerminalSize{100, 40}; }));
  narrow.Send(LocalFrame::Text(FrameType::kDetach, ""));
  // The departed client's size must drop out of the minimum, which brings the terminal back to
  // 120x40 without any new message from the remaining client.
  ASSERT_TRUE(Drive([&] { return runtime->resizes.back() == TerminalSize{120, 40} && narrow.closed; }));
  ASSERT_TRUE(Drive([&] { return !reported.empty() && reported.back() == "sized 120x40"; }));

  LocalControlClient& secret = Client();
  secret.Open(LocalFrame::Text(FrameType::kAttach, "hidden"));
  ASSERT_TRUE(Drive([&] { return secret.Has(FrameType::kAttached); }));
  secret.Send(big);
  ASSERT_TRUE(Drive([&] { return !hidden_runtime->resizes.empty(); }));
  // Gives a report that is wrongly on its way the chance to run before its absence is checked.
  io_.poll();
  for (const std::string& size : reported) EXPECT_FALSE(size.starts_with("hidden")) << "a private agent's size never leaves";
}

TEST_F(LocalAgentControlTest, ReviewFlowAttachesReadOnlyAndRawInputRefusalEndsTheAttachment) {
  Serve();
  auto flow_runtime = MakeShared<LocalControlRuntime>(true);
  auto flow = PutAgent("flow", agent_status::kRunning, flow_runtime, LaunchKind::kReviewFlow);
  // Run and role must be set before the attach, since the reason in the attached frame is put
  // together from them.
  flow->flow_run_id = "R";
  flow->flow_role = "P";
  LocalControlClient& viewer = Client();
  viewer.Open(LocalFrame::Text(FrameType::kAttach, "flow"));
  ASSERT_TRUE(Drive([&] { return viewer.Has(FrameType::kAttachedReadOnly); }));
  auto parts = FrameCodec::ParseAttached(viewer.frames.front());
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->reason, "review-flow agent (flow R, role P)");
  viewer.Send(LocalFrame::Raw(FrameType::kStdin, "typed\r"));
  LocalFrame resize;
  resize.type = FrameType::kResize;
  resize.cols = 10;
  resize.rows = 10;
  viewer.Send(resize);
  // Sent after the input and the resize on the same connection. Once the daemon has closed because
  // of it, both earlier frames have been handled, and the empty records below prove that they were
  // ignored and not merely late.
  viewer.Send(LocalFrame::Text(FrameType::kDetach, ""));
  ASSERT_TRUE(Drive([&] { return viewer.closed; }));
  EXPECT_TRUE(flow_runtime->raw.empty());
  EXPECT_TRUE(flow_runtime->resizes.empty());

  // A review agent differs from a review-flow agent here: it needs force to be stopped, yet a
  // person may attach to it and type.
  auto review_runtime = MakeShared<LocalControlRuntime>(true);
  PutAgent("review", agent_status::kRunning, review_runtime, LaunchKind::kReview);
  LocalControlClient& typist = Client();
  typist.Open(LocalFrame::Text(FrameType::kAttach, "review"));
  ASSERT_TRUE(Drive([&] { return typist.Has(FrameType::kAttached); }));
  typist.Send(LocalFrame::Raw(FrameType::kStdin, "hello"));
  ASSERT_TRUE(Drive([&] { return !review_runtime->raw.empty(); }));
  EXPECT_EQ(review_runtime->raw.front(), "hello");

  // The runtime starts refusing while the attachment is open. The client is told why in one last
  // error frame and then disconnected, so that its typing does not vanish unnoticed.
  review_runtime->refuse_raw = true;
  typist.Send(LocalFrame::Raw(FrameType::kStdin, "more"));
  ASSERT_TRUE(Drive([&] { return typist.closed; }));
  EXPECT_EQ(typist.frames.back(), LocalFrame::Error(std::string(LocalTerminalAttach::kNoRawInputText)));
}

TEST_F(LocalAgentControlTest, AClientThatStopsReadingIsDetachedAndTheAgentRunsOn) {
  Serve();
  // The script waits for `go`, so the flood starts only when the client is attached, and the final
  // `read stay` keeps the child alive. Without that last read the later check that the agent has
  // not exited would mean nothing.
  auto agent = LaunchSh("flood",
                        "read go; i=0; while [ $i -lt 20000 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                        "i=$((i+1)); done; read stay");
  LocalControlClient& stalled = Client();
  stalled.Open(LocalFrame::Text(FrameType::kAttach, "flood"), /*read=*/false);
  // `connected` shows only that the request was written. The client count shows that the daemon
  // has really attached it, so the flood goes to a registered sink.
  ASSERT_TRUE(Drive([&] { return stalled.connected && agent->terminal_clients.Count() == 1; }));
  auto runtime = pipeline_->runtimes["flood"];
  AwaitInTest(io_, [](std::shared_ptr<orchestrator_testing::ShChildRuntime> r) -> asio::awaitable<bool> {
    co_await r->SendUserInputAsync("go");
    co_return true;
  }(runtime));
  // Every line reached the pump, far more than the sink and the socket
  // hold; only then does the client read again.
  ASSERT_TRUE(Drive([&] { return agent->output_buffer.Snapshot().find("line-19999-") != std::string::npos; }));
  stalled.StartReading();
  ASSERT_TRUE(Drive([&] { return stalled.closed; }));
  EXPECT_EQ(agent->terminal_clients.Count(), 0u);
  // What was queued before the overflow may still arrive, followed by the error frame. The last
  // line is missing because the client had been dropped by then.
  EXPECT_EQ(stalled.Output().find("line-19999-"), std::string::npos) << "nothing after the overflow";
  EXPECT_EQ(stalled.frames.back(), LocalFrame::Error(std::string(LocalTerminalAttach::kOverflowText)));
  EXPECT_FALSE(agent->runtime->HasExited());
  EXPECT_EQ(agent->status, agent_status::kRunning);
}

// ---- send text ----

TEST_F(LocalAgentControlTest, SendTextRefusalsInTheirOrder) {
  Serve();
  PutAgent("run", agent_status::kRunning, MakeShared<LocalControlPtyLike>());
  PutAgent("flow", agent_status::kRunning, MakeShared<LocalControlPtyLike>(), LaunchKind::kReviewFlow);
  PutAgent("done", agent_status::kCompleted, MakeShared<LocalControlPtyLike>());
  PutAgent("acp-review", agent_status::kRunning, MakeShared<LocalControlRuntime>(false), LaunchKind::kReview);
  auto borrowed = PutAgent("borrowed", agent_status::kRunning, MakeShared<LocalControlPtyLike>());
  // Makes this agent differ from `run` only in where it works, so the refusal of its attachment
  // can have no other cause.
  borrowed->work = WorkLocation::kBorrowedCwd;
  // Well formed as an attachment id, unlike `nope`, so the borrowed-checkout case gets past the
  // check on the ids.
  const std::string id_a(32, 'a');

  struct Case {
    std::string name;
    FrameType type;
    std::string body;
    std::string reason;
    std::string error;
  };
  // The rows also fix the order of the checks. A text of 262145 bytes, one over the limit, for the
  // unknown `ghost` is refused as too large, so size is judged before the agent is looked up. `
  // /EXIT ` is recognised as a quit command despite its spaces and capitals, and a review agent
  // without a terminal may not be ended that way. An empty `error` leaves the wording unchecked.
  const std::vector<Case> cases = {
      {"not json", FrameType::kSendText, "{", "malformed", R"(expected {"agent_id","text"})"},
      {"no text", FrameType::kSendText, R"({"agent_id":"run"})", "malformed", R"(expected {"agent_id","text"})"},
      {"no ids", FrameType::kSendTextWithAttachments, R"({"agent_id":"run","text":"x","attachment_ids":[]})",
       "malformed", "send_text carries no attachments"},
      {"blank", FrameType::kSendText, R"({"agent_id":"run","text":"  \n"})", "text_empty", "text is empty"},
      {"too large before unknown", FrameType::kSendText,
       R"({"agent_id":"ghost","text":")" + std::string(262145, 'x') + R"("})", "too_large",
       "text exceeds 262144 bytes"},
      {"unknown", FrameType::kSendText, R"({"agent_id":"ghost","text":"hi"})", "no_such_agent", "no agent ghost"},
      {"review flow", FrameType::kSendText, R"({"agent_id":"flow","text":"hi"})", "protected_kind",
       "review-flow agent"},
      {"completed", FrameType::kSendText, R"({"agent_id":"done","text":"hi"})", "not_running", "agent is Completed"},
      {"quit to acp review", FrameType::kSendText, R"({"agent_id":"acp-review","text":"  /EXIT "})",
       "protected_kind", "review agent: use Stop to end it"},
      {"bad attachment", FrameType::kSendTextWithAttachments,
       R"({"agent_id":"run","text":"x","attachment_ids":["nope"]})", "attachments_refused", ""},
      {"borrowed checkout", FrameType::kSendTextWithAttachments,
       R"({"agent_id":"borrowed","text":"x","attachment_ids":[")" + id_a + R"("]})", "attachments_refused",
       "attachments need a daemon-owned worktree"},
  };
  for (const Case& c : cases) {
    std::vector<LocalFrame> replies = Exchange(LocalFrame::Text(c.type, c.body));
    ASSERT_EQ(replies.size(), 1u) << c.name;
    // A refusal travels in the same ack frame as a success, with a reason code the client can act
    // on, instead of in an error frame.
    EXPECT_EQ(replies[0].type, FrameType::kSendTextAck) << c.name;
    auto ack = json::Read<SendTextAckDto>(replies[0].text, json::ControlSocketOptions());
    ASSERT_TRUE(ack) << c.name << ": " << replies[0].text;
    EXPECT_FALSE(ack->ok) << c.name;
    EXPECT_EQ(ack->reason, c.reason) << c.name;
    if (!c.error.empty()) EXPECT_EQ(ack->error, c.error) << c.name;
  }
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(LocalAgentControlTest, SendTextDeliversUpToTheLimitAndQuitStopsAnAcpAgent) {
  Serve();
  PutAgent("run", agent_status::kRunning, MakeShared<LocalControlPtyLike>());
  // Exactly the limit of 262144 bytes, which must pass; the refusal test sends one byte more. The
  // count is of the text alone, as the JSON around it comes on top.
  const std::string exact = R"({"agent_id":"run","text":")" + std::string(262144, 'x') + R"("})";
  auto ack = json::Read<SendTextAckDto>(Exchange(LocalFrame::Text(FrameType::kSendText, exact)).at(0).text);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(ack->outcome, "delivered");
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].text.size(), 262144u);

  // White space with one attachment is delivered.
  const std::string id_a(32, 'a');
  // The blank text would be refused as empty if it came alone. One attachment is enough to make it
  // a message.
  auto with = json::Read<SendTextAckDto>(
      Exchange(LocalFrame::Text(FrameType::kSendTextWithAttachments,
                                R"({"agent_id":"run","text":" ","attachment_ids":[")" + id_a + R"("]})"))
          .at(0)
          .text);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->ok);
  EXPECT_EQ(delivered_.back().ids, std::vector<std::string>{id_a});
}

TEST_F(LocalAgentControlTest, QuitToARuntimeWithoutATerminalStopsTheAgent) {
  Serve();
  // The child reads until it gets the line `exit`, so it is still running when the quit arrives,
  // and its end can only come from the stop.
  auto agent = LaunchSh("quitter", "while read l; do [ \"$l\" = exit ] && exit 0; done");
  ASSERT_NE(agent, nullptr);
  // The delivery answers QuitRequested for runtimes without a terminal; this
  // one has one, so ask the delivery fake directly through a flag.
  control_.reset();
  // Answers every text with a quit request, whatever the agent's runtime offers, so the test
  // reaches the branch that stops the agent.
  auto quitting = MakeShared<FnOwnerInput>(
      [](std::shared_ptr<AgentInstance>, std::string, std::vector<std::string>) -> asio::awaitable<OwnerInputDelivery> {
        co_return OwnerInputDelivery{.kind = OwnerInputDelivery::Kind::kQuitRequested, .reason = "", .detail = ""};
      });
  control_ = std::make_unique<LocalAgentControl>(orchestrator_->LocalParts(), ConfigRoot((root_ / "config").string()),
                                                 Recovery(), titles_, renames_, quitting, worktrees_.manager, Parts(),
                                                 Logger("local"));
  std::optional<SendTextAckDto> ack =
      AwaitInTest(io_, control_->AnswerSendTextAsync(R"({"agent_id":"quitter","text":"/quit"})"));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(ack->outcome, "stopped");
  // The name in the log line is the agent's vendor, which LaunchSh sets to `test`.
  EXPECT_TRUE(log_.Contains("is a quit command; test has no TUI"));
  // The ack says `stopped`, and by the time it is returned the process must really have ended.
  EXPECT_TRUE(pipeline_->runtimes["quitter"]->HasExited());
}

TEST_F(LocalAgentControlTest, AClientThatLeavesDoesNotStopTheDelivery) {
  // Created before the message is sent, so the delivery is caught at the hold.
  hold_delivery_ = std::make_unique<Event>(io_.get_executor());
  Serve();
  PutAgent("run", agent_status::kRunning, MakeShared<LocalControlPtyLike>());
  LocalControlClient& client = Client();
  client.Open(LocalFrame::Text(FrameType::kSendText, R"({"agent_id":"run","text":"hello"})"), /*read=*/false);
  // The default input records a message before it waits, so one entry means that the delivery is
  // under way and not yet finished.
  ASSERT_TRUE(Drive([&] { return delivered_.size() == 1; }));
  client.Close();
  // Lets the daemon notice the closed connection while the delivery is still held. Releasing the
  // hold first would let the delivery finish before the client's leaving could disturb it.
  io_.poll();
  hold_delivery_->Set();
  // The counter rises only past the hold, so reaching one shows that the delivery was not
  // cancelled together with its connection.
  ASSERT_TRUE(Drive([&] { return delivery_settled_ == 1; }));
}

// ---- rename ----

TEST_F(LocalAgentControlTest, RenameChecksTheSubjectAndNormalisesTheTitle) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Left empty, so the rename port reports success without a title of its own and the title the
  // control has normalised is the one that stands.
  std::optional<std::string> port_title;
  titles_->rename = [&](std::string session, std::string title,
                        CancelToken) -> asio::awaitable<Result<TitleRenameOutcome>> {
    calls.emplace_back(std::move(session), std::move(title));
    co_return TitleRenameOutcome{.applied = true, .title = port_title, .reason = std::nullopt};
  };
  Serve();
  auto agent = PutAgent("a", agent_status::kRunning);
  agent->session_id = "s-1";
  auto hidden = PutAgent("h", agent_status::kRunning);
  hidden->is_private = true;
  PutAgent("nosession", agent_status::kRunning);

  auto rename = [&](std::string body) {
    auto replies = Exchange(LocalFrame::Text(FrameType::kSessionRename, std::move(body)));
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.at(0).type, FrameType::kSessionRenameAck);
    return json::Read<SessionRenameAckDto>(replies.at(0).text).value();
  };
  // Setting the user's subject has to wake those who follow the notifier, which the version number
  // shows by growing.
  const uint64_t pulses = orchestrator_->Notifier().Version();
  control_->SetUserSubject("user-1");
  EXPECT_GT(orchestrator_->Notifier().Version(), pulses);

  struct Case {
    std::string body;
    std::string reason;
  };
  // Each row breaks one condition of an otherwise valid rename. A title of spaces counts as
  // malformed. Leaving out the expected subject is treated like naming the wrong one, so a client
  // cannot skip the identity check by omitting it.
  const std::vector<Case> refusals = {
      {"nope", "malformed"},
      {R"({"agent_id":"a","title":"   ","expected_user_subject":"user-1"})", "malformed"},
      {R"({"agent_id":"ghost","title":"t","expected_user_subject":"user-1"})", "unknown_agent"},
      {R"({"agent_id":"h","title":"t","expected_user_subject":"user-1"})", "private_agent"},
      {R"({"agent_id":"a","title":"t","expected_user_subject":"user-2"})", "identity_mismatch"},
      {R"({"agent_id":"a","title":"t"})", "identity_mismatch"},
      {R"({"agent_id":"nosession","title":"t","expected_user_subject":"user-1"})", "no_session"},
  };
  for (const Case& c : refusals) {
    SessionRenameAckDto ack = rename(c.body);
    EXPECT_FALSE(ack.ok) << c.body;
    EXPECT_EQ(ack.reason, c.reason) << c.body;
  }
  EXPECT_TRUE(calls.empty()) << "a refused rename calls nothing";
  EXPECT_TRUE(renames_->applied.empty()) << "a refused rename holds no title";

  // One character over the limit: 121 go in and 120 come out. The title is shortened and applied,
  // not refused.
  const std::string long_title(121, 'x');
  SessionRenameAckDto applied =
      rename(R"({"agent_id":"a","title":")" + long_title + R"(","expected_user_subject":"user-1"})");
  EXPECT_TRUE(applied.ok);
  EXPECT_EQ(applied.title, std::string(120, 'x'));
  ASSERT_EQ(calls.size(), 1u);
  // The port is called with the agent's session and not its id, which is why an agent without a
  // session is refused above.
  EXPECT_EQ(calls[0].first, "s-1");
  EXPECT_EQ(agent->resolved_title, std::string(120, 'x'));
  EXPECT_EQ(renames_->applied, std::vector<std::string>{"a=" + std::string(120, 'x')});
}

TEST_F(LocalAgentControlTest, ObservedCredentialsSetClearOrKeepTheSubject) {
  Serve();
  // header {"alg":"none"}, payload {"sub":"abc"}
  const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhYmMifQ.";
  CredentialState ok;
  ok.status = AuthStatus::kOk;
  ok.resolution = TokenResolution{.tokens = StoredTokens{.access_token = token}, .status = AuthStatus::kOk};
  control_->ObserveCredential(ok);
  EXPECT_EQ(control_->UserSubject(), "abc");
  // An expired sign-in still belongs to the same user, so the subject stays. Only the signed-out
  // state further down clears it.
  CredentialState expired;
  expired.status = AuthStatus::kExpired;
  control_->ObserveCredential(expired);
  EXPECT_EQ(control_->UserSubject(), "abc");
  CredentialState signed_out;
  signed_out.status = AuthStatus::kNotAuthenticated;
  control_->ObserveCredential(signed_out);
  EXPECT_EQ(control_->UserSubject(), std::nullopt);
}

// ---- stop ----

TEST_F(LocalAgentControlTest, StopAnswersMissingAgentsPerFrameKind) {
  Serve();
  // The older stop frame reports an unknown id as an error, the newer one as an ack row of id, tab
  // and result. Both forms must be kept, since each kind of client parses its own.
  std::vector<LocalFrame> legacy = Exchange(LocalFrame::Text(FrameType::kStop, "abc"));
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0], LocalFrame::NoSuchAgent("abc"));
  std::vector<LocalFrame> v2 =
      Exchange(LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = "abc", .force = false})));
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0], LocalFrame::Text(FrameType::kStopAck, "abc\tmissing"));
  // An id that would name a file outside the state directory is nobody's.
  std::vector<LocalFrame> odd =
      Exchange(LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = "../x", .force = true})));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0], LocalFrame::Text(FrameType::kStopAck, "../x\tmissing"));
}

TEST_F(LocalAgentControlTest, ProtectedAgentsNeedForce) {
  Serve();
  auto flow = LaunchSh("flow", "while read l; do [ \"$l\" = exit ] && exit 0; done", LaunchKind::kReviewFlow);
  // Both values appear word for word in the refusal below, so they are set before the stop is
  // asked for.
  flow->flow_run_id = "R";
  flow->flow_role = "P";
  auto review = LaunchSh("rev", "while read l; do [ \"$l\" = exit ] && exit 0; done", LaunchKind::kReview);
  auto v2 = [](std::string id, bool force) {
    return LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = std::move(id), .force = force}));
  };
  EXPECT_EQ(Exchange(v2("flow", false)).at(0),
            LocalFrame::Error("flow is a review-flow agent (flow R, role P). Stopping it mid-round leaves the flow "
                              "without a participant. Pass --force to stop it anyway."));
  EXPECT_EQ(Exchange(v2("rev", false)).at(0),
            LocalFrame::Error("rev is a review agent. Stopping it discards the review before it can report back. "
                              "Pass --force to stop it anyway."));
  // Refused means untouched: the process must still be running before the forced stop is tried.
  EXPECT_FALSE(pipeline_->runtimes["flow"]->HasExited());
  EXPECT_EQ(Exchange(v2("flow", true)).at(0), LocalFrame::Text(FrameType::kStopAck, "flow\tstopped"));
  // Checked without driving the loop again, so `stopped` may be answered only when the process has
  // ended.
  EXPECT_TRUE(pipeline_->runtimes["flow"]->HasExited());
}

TEST_F(LocalAgentControlTest, StoppingAllSkipsProtectedAgentsWithoutForce) {
  Serve();
  LaunchSh("plain", "while read l; do [ \"$l\" = exit ] && exit 0; done");
  auto hidden = LaunchSh("secret", "while read l; do [ \"$l\" = exit ] && exit 0; done");
  hidden->is_private = true;
  LaunchSh("rev", "while read l; do [ \"$l\" = exit ] && exit 0; done", LaunchKind::kReview);
  // An empty id asks for all agents, with one row for each in the single ack. The private agent is
  // stopped like the plain one; only the review agent is skipped, and the skip is reported instead
  // of failing the whole request.
  std::vector<LocalFrame> replies =
      Exchange(LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = "", .force = false})));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], LocalFrame::Text(FrameType::kStopAck, "plain\tstopped\nsecret\tstopped\nrev\tskipped"));
  EXPECT_FALSE(pipeline_->runtimes["rev"]->HasExited());
}

TEST_F(LocalAgentControlTest, AStartedLaunchThatDoesNotSettleWithinSixtySecondsFails) {
  Serve();
  held_launch_ = std::make_unique<Event>(io_.get_executor());
  // Keeps the launch open after its agent is in the table. The stop then finds an agent whose
  // launch has started but cannot settle.
  pipeline_->after_publish = held_launch_.get();
  auto agent = LaunchSh("slow", "while read l; do [ \"$l\" = exit ] && exit 0; done");
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(orchestrator_->Admission().CancellableLaunchesFor("slow").size(), 1u);
  // Lets the launch run up to its hold, so that any timer it sets is already in the count taken
  // next.
  io_.poll();
  const size_t base = clock_.WaiterCount();
  auto replies = std::make_shared<std::optional<std::vector<LocalFrame>>>();
  asio::co_spawn(
      io_,
      [](std::string path, std::shared_ptr<std::optional<std::vector<LocalFrame>>> out) -> asio::awaitable<void> {
        *out = co_await testing_support::ControlExchangeOnce(
            path, LocalFrame::Raw(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = "slow", .force = true})));
      }(server_.Path(), replies),
      testing_support::FailTestOnException{"stop"});
  // A new waiter on the clock means that the stop has begun its timeout. Advancing earlier would
  // move time before the deadline is set, and the 60 seconds would be measured from the wrong
  // moment.
  ASSERT_TRUE(Drive([&] { return clock_.WaiterCount() > base; }));
  // 59 seconds must bring no answer and the 60th must bring one, which pins the limit from both
  // sides.
  clock_.Advance(59s);
  io_.poll();
  EXPECT_FALSE(replies->has_value());
  clock_.Advance(1s);
  ASSERT_TRUE(Drive([&] { return replies->has_value(); }));
  EXPECT_EQ((*replies)->at(0), LocalFrame::Text(FrameType::kStopAck, "slow\tfailed"));
  // Frees the launch so that it can end; otherwise tear-down would find it still waiting.
  held_launch_->Set();
}

// ---- recording sources ----

class LocalControlRecorder : public ILocalSourceRecorder {
 public:
  bool Enabled() const override { return enabled; }
  bool Undecided() const override { return undecided; }
  std::string_view OffReason() const override { return "recording is off"; }
  // Compares the session alone, so path, vendor and agent play no part in whether a source counts
  // as held.
  bool Holds(const RecordedSource& source) const override { return held.contains(source.session_id); }
  // One flag serves all held sessions. Clearing it models a claim that is still registered here
  // but has gone stale.
  bool HoldsFresh(const RecordedSource& source) const override { return Holds(source) && fresh; }
  boost::asio::awaitable<bool> TryRecordAsync(RecordedSource source, CancelToken) override {
    // Accepts every source and keeps a copy, so the length of the list shows whether a request got
    // as far as being recorded.
    recorded.push_back(source);
    co_return true;
  }
  boost::asio::awaitable<bool> FinishForHookAsync(std::string, std::optional<ProcessIncarnation>,
                                                  CancelToken) override {
    co_return true;
  }
  boost::asio::awaitable<RecordingDisable> DisableSessionAsync(std::string, CancelToken) override {
    co_return RecordingDisable::kSendInFlight;
  }
  // Ignores which process is asked about; one flag answers for all of them.
  bool HasExited(const ProcessIncarnation&) const override { return exited; }

  bool enabled = true;
  bool undecided = false;
  bool fresh = true;
  bool exited = false;
  // Keys must be in canonical form, 32 hex digits without hyphens, because that is how the control
  // names a session when it asks.
  std::set<std::string> held;
  std::vector<RecordedSource> recorded;
};

// A complete terminal hook's request from this daemon's environment: profile
// "mine", server "https://s", the configuration root "<root>/config", its
// watcher directory and Claude Code's home `root`.
RecordTerminalSourceDto TerminalHook(const std::filesystem::path& root) {
  RecordTerminalSourceDto request;
  // Callers start from this valid request and change one field at a time, so a refusal can be
  // traced to that field. The transcript is only named here; tests that need the file create it
  // themselves.
  request.session_id = "11111111-1111-1111-1111-111111111111";
  request.transcript_path = (root / "projects" / "p" / "11111111-1111-1111-1111-111111111111.jsonl").string();
  request.vendor = "claude";
  request.profile = "mine";
  request.server_url = "https://s";
  request.config_dir = (root / "config").string();
  request.watcher_dir = WatcherPaths::FromEnvironment(ConfigRoot((root / "config").string())).directory;
  request.claude_home = root.string();
  request.process_id = 4242;
  request.process_token = "t";
  return request;
}

TEST_F(LocalAgentControlTest, ATerminalHookIsThisDaemonsOnlyInItsProfileServerAndDirectories) {
  std::filesystem::create_directories(root_ / "config");
  // The other directory really exists, so the refusals below come from it being a different one
  // and not from it being absent.
  std::filesystem::create_directories(root_ / "other");
  const std::string config = (root_ / "config").string();
  std::string upper_config = config;
  // The cast to unsigned char is required, as toupper has no defined result for a negative char,
  // which a path with non-ASCII bytes can contain.
  for (char& c : upper_config) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::function<void(RecordTerminalSourceDto&)> change;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"the daemon's own", [](RecordTerminalSourceDto&) {}, std::nullopt},
      {"config root with a trailing separator", [&](RecordTerminalSourceDto& r) { r.config_dir = config + "/"; },
       std::nullopt},
      {"config root in another letter case", [&](RecordTerminalSourceDto& r) { r.config_dir = upper_config; },
       std::nullopt},
      {"the server written another way", [](RecordTerminalSourceDto& r) { r.server_url = "https://S:443/"; },
       std::nullopt},
      {"another profile", [](RecordTerminalSourceDto& r) { r.profile = "theirs"; },
       "the hook runs under profile theirs, and this daemon serves mine"},
      {"another server", [](RecordTerminalSourceDto& r) { r.server_url = "https://t"; },
       "the hook sends to another server"},
      {"a server with no canonical form", [](RecordTerminalSourceDto& r) { r.server_url = "ftp://s"; },
       "the hook sends to another server"},
      {"another config root", [&](RecordTerminalSourceDto& r) { r.config_dir = (root_ / "other").string(); },
       "the hook reads another config directory"},
      {"a relative config root", [](RecordTerminalSourceDto& r) { r.config_dir = "config"; },
       "the hook reads another config directory"},
      {"another watcher directory", [&](RecordTerminalSourceDto& r) { r.watcher_dir = (root_ / "other").string(); },
       "the hook keeps its claims in another directory"},
      {"another Claude home", [&](RecordTerminalSourceDto& r) { r.claude_home = (root_ / "other").string(); },
       "the hook reads a Claude directory that is neither this daemon's nor a registered account's"},
  };
  const LocalControlParts parts = Parts();
  for (const Case& c : cases) {
    // A fresh request for each case, so that changes do not add up.
    RecordTerminalSourceDto request = TerminalHook(root_);
    c.change(request);
    EXPECT_EQ(parts.sources->TerminalRefusal(request), c.refusal) << c.name;
  }
}

TEST_F(LocalAgentControlTest, HandedSourcesPassTheOwnershipChecks) {
  const std::string mine = "11111111-1111-1111-1111-111111111111";
  const std::string theirs = "22222222-2222-2222-2222-222222222222";
  const std::string moved = "33333333-3333-3333-3333-333333333333";
  Shared<LocalControlRecorder> recorder = MakeShared<LocalControlRecorder>();
  LocalControlParts parts = Parts();
  parts.recorder = recorder;
  // Claude Code's home is the scratch root: the agent's project lies under
  // "<root>/projects", named after its checkout.
  std::filesystem::create_directories(root_ / "repo");
  // Derived from the same home and checkout that the agent gets below; a file placed anywhere else
  // would not count as the agent's transcript.
  const std::string project = ClaudePaths::ProjectDir(root_.string(), (root_ / "repo").string());
  std::filesystem::create_directories(project);
  // The `.json` file exists too, so the wrong-suffix case is refused for its name and not because
  // the file is absent.
  for (const std::string& name : {mine + ".jsonl", theirs + ".jsonl", moved + ".jsonl", moved + ".json"}) {
    std::ofstream(project + "/" + name) << "{}\n";
  }
  Serve(std::move(parts));
  auto agent = PutAgent("me", agent_status::kRunning);
  agent->session_id = mine;
  agent->repo_path = (root_ / "repo").string();
  auto other = PutAgent("other", agent_status::kRunning);
  // The other agent's claim is known through its vendor session, whereas `me` has its id in
  // `session_id`. Either way of holding a session has to count.
  other->vendor_session = theirs;

  auto handed = [&](std::string session, std::string path, std::optional<std::string> cwd = std::nullopt) {
    // The vendor is written with a capital on purpose: the accepted case shows that it is matched
    // without regard to case.
    RecordSourceDto request{.agent_id = "me",
                            .session_id = std::move(session),
                            .subagent_id = std::nullopt,
                            .transcript_path = std::move(path),
                            .vendor = "Claude",
                            .cwd = std::move(cwd),
                            .skip_title = false};
    Result<std::string> body = json::Write(request, json::ControlSocketOptions());
    auto replies = Exchange(LocalFrame::Text(FrameType::kRecordSource, *body));
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.at(0).type, FrameType::kRecordSourceAck);
    return replies.at(0).text;
  };
  struct Case {
    std::string name;
    std::string session;
    std::string path;
    std::optional<std::string> cwd;
    std::string answer;
    std::string logged;
  };
  // Only the last row meets every condition: an absolute `.jsonl` path under the agent's project,
  // a session no other agent holds, and a working directory inside the checkout. The refusals all
  // look alike to the caller, so the precise cause is checked in the log.
  const std::vector<Case> cases = {
      {"wrong suffix", moved, project + "/" + moved + ".json", std::nullopt, "not_the_agents",
       "it is not a transcript of that session under the agent's Claude projects"},
      {"relative", moved, "projects/repo/" + moved + ".jsonl", std::nullopt, "not_the_agents",
       "it is not a transcript of that session under the agent's Claude projects"},
      {"another agent's", theirs, project + "/" + theirs + ".jsonl", std::nullopt, "not_the_agents",
       "that session is another agent's"},
      {"outside the checkout", moved, project + "/" + moved + ".jsonl", "/somewhere/else", "not_the_agents",
       "its working directory is outside the agent's checkout"},
      {"moved to, in the project", moved, project + "/" + moved + ".jsonl", (root_ / "repo").string(), "recording",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handed(c.session, c.path, c.cwd), c.answer) << c.name;
    if (!c.logged.empty()) EXPECT_TRUE(log_.Contains(c.logged)) << c.name;
  }
  // Sources are keyed by the session's canonical form.
  const std::string moved_key = "33333333333333333333333333333333";
  ASSERT_EQ(recorder->recorded.size(), 1u);
  EXPECT_EQ(recorder->recorded[0].session_id, moved_key);
  // The recorder gets the resolved path and not the text from the request, so that links in the
  // scratch path do not give one file two names.
  EXPECT_EQ(recorder->recorded[0].transcript_path, *CanonicalPath::TryResolve(project + "/" + moved + ".jsonl"));
  // The accepted session is noted on the agent, which is how the daemon remembers that the agent
  // has moved to it.
  EXPECT_TRUE(agent->moved_to.contains(moved_key));

  // Already held: recording, without a second recorder.
  recorder->held.insert("11111111111111111111111111111111");
  EXPECT_EQ(handed(mine, project + "/" + mine + ".jsonl"), "recording");
  EXPECT_EQ(recorder->recorded.size(), 1u);
  // While it is undecided whether to record at all, the answer is `not_yet`, which differs from a
  // refusal in leaving the question open.
  recorder->undecided = true;
  EXPECT_EQ(handed(moved, project + "/" + moved + ".jsonl"), "not_yet");
}

TEST_F(LocalAgentControlTest, SourcesWithoutARecorderAndTerminalSourcesAreRefusedAsAnswers) {
  Serve();
  // These are the default parts, without a recorder set by the test. The empty object gets
  // `refused` in the ordinary ack frame, so a hook sees an answer and not an error.
  EXPECT_EQ(Exchange(LocalFrame::Text(FrameType::kRecordSource, "{}")).at(0),
            LocalFrame::Text(FrameType::kRecordSourceAck, "refused"));
  // Every field is filled in, so the refusal cannot be put down to an incomplete request.
  RecordTerminalSourceDto terminal;
  terminal.session_id = "11111111-1111-1111-1111-111111111111";
  terminal.transcript_path = "/x.jsonl";
  terminal.vendor = "claude";
  terminal.profile = "p";
  terminal.server_url = "https://s";
  terminal.config_dir = "/c";
  terminal.watcher_dir = "/w";
  terminal.claude_home = "/h";
  terminal.process_id = 1;
  terminal.process_token = "t";
  EXPECT_EQ(Exchange(LocalFrame::Text(FrameType::kRecordTerminalSource, *json::Write(terminal))).at(0).text,
            "refused");
  EXPECT_EQ(Exchange(LocalFrame::Text(FrameType::kFinishSource, "11111111-1111-1111-1111-111111111111")).at(0),
            LocalFrame::Text(FrameType::kFinishSourceAck, "not_held"));
  // Text that is no session id is answered like a session nobody holds, in the full JSON ack, with
  // both flags false.
  std::vector<LocalFrame> disabled = Exchange(LocalFrame::Text(FrameType::kDisableSession, "not-a-guid"));
  ASSERT_EQ(disabled.size(), 1u);
  auto ack = json::Read<DisableSessionAckDto>(disabled[0].text, json::ControlSocketOptions());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, "not_held");
  EXPECT_FALSE(ack->mark_failed);
  EXPECT_FALSE(ack->agent_live);
}

TEST_F(LocalAgentControlTest, TerminalSourcesAreJudgedByTheHookIdentityThenTheClaim) {
  Shared<LocalControlRecorder> recorder = MakeShared<LocalControlRecorder>();
  LocalControlParts parts = Parts();
  parts.recorder = recorder;
  Serve(std::move(parts));
  // The hook's Claude home is the daemon's (the scratch root).
  const std::filesystem::path transcript = root_ / "projects" / "p" / "11111111-1111-1111-1111-111111111111.jsonl";
  std::filesystem::create_directories(transcript.parent_path());
  // The transcript has to exist on disk for the request to be accepted further down.
  std::ofstream(transcript) << "{}\n";
  RecordTerminalSourceDto request = TerminalHook(root_);
  request.transcript_path = transcript.string();
  request.process_id = 4242;
  request.process_token = "t";
  // Calls the sources directly instead of going through the socket. The request is passed by
  // reference, which works because the call is awaited to its end before returning; no answer
  // becomes an empty string, which matches none of the expectations.
  auto ask = [&](const RecordTerminalSourceDto& r) {
    return AwaitInTest(io_, control_->Sources().RecordTerminalSourceAsync(r, CancelToken())).value_or("");
  };
  RecordTerminalSourceDto other = request;
  other.profile = "theirs";
  EXPECT_EQ(ask(other), "refused");
  EXPECT_TRUE(log_.Contains("the hook runs under profile theirs, and this daemon serves mine"));
  RecordTerminalSourceDto elsewhere = request;
  // The right file name in the wrong place: it lies directly in the home and not under its
  // projects directory.
  elsewhere.transcript_path = (root_ / "11111111-1111-1111-1111-111111111111.jsonl").string();
  EXPECT_EQ(ask(elsewhere), "refused");
  EXPECT_TRUE(log_.Contains("it is not a transcript of that session under the Claude projects the hook resolved"));
  // The request itself is the valid one from here on, so each of the remaining answers follows
  // from the recorder's state alone.
  recorder->exited = true;
  EXPECT_EQ(ask(request), "refused");
  EXPECT_TRUE(log_.Contains("its Claude process has exited"));
  recorder->exited = false;
  EXPECT_EQ(ask(request), "recording");
  recorder->held.insert("11111111111111111111111111111111");
  // A session that is held but no longer fresh is refused here, although an unheld one was
  // accepted just before, since the stale claim is left for a watcher to take over.
  recorder->fresh = false;
  EXPECT_EQ(ask(request), "refused");
  EXPECT_TRUE(log_.Contains("its claim here has gone stale, so a watcher takes it"));
}

// A Gemini CLI session in the person's terminal is recorded from its chat
// log under the daemon's Gemini home, named by the log's first line; any
// other path, session or vendor is refused.
TEST_F(LocalAgentControlTest, AGeminiTerminalSessionIsRecordedFromItsChatLogUnderTheGeminiHome) {
  Shared<LocalControlRecorder> recorder = MakeShared<LocalControlRecorder>();
  LocalControlParts parts = Parts();
  parts.recorder = recorder;
  Serve(std::move(parts));
  const std::filesystem::path chats = root_ / ".gemini" / "tmp" / "repo" / "chats";
  const auto write_log = [](const std::filesystem::path& path, const std::string& first) {
    std::filesystem::create_directories(path.parent_path());
    // The file begins with an empty line, so the line naming the session is the first one with
    // content and the reader has to skip blanks to find it.
    std::ofstream(path) << "\n" << first << "\n" << R"({"type":"user","content":"hi"})" << "\n";
  };
  const std::string names_it = R"({"sessionId":"11111111-1111-1111-1111-111111111111","projectHash":"x"})";
  write_log(chats / "session-2026-12-30T10-00-11111111.jsonl", names_it);
  write_log(chats / "session-other.jsonl", R"({"sessionId":"22222222-2222-2222-2222-222222222222"})");
  // The content names the right session, but the file name lacks the `session-` start. Together
  // with the shallow and the outside log, it shows that content alone is not enough.
  write_log(chats / "notes.jsonl", names_it);
  write_log(root_ / ".gemini" / "tmp" / "chats" / "session-shallow.jsonl", names_it);
  write_log(root_ / "elsewhere" / "repo" / "chats" / "session-outside.jsonl", names_it);
  write_log(chats / "session-broken.jsonl", "not json");
  const std::string gemini_refusal = "it is not a chat log of that session under this daemon's Gemini home";
  struct Case {
    std::string name;
    std::string vendor;
    std::filesystem::path log;
    std::optional<std::string> subagent;
    std::string answer;
    std::string logged;
  };
  // All refusals come before the one accepted case, so the single recorded source checked
  // afterwards can only be the last row's. The codex row has no expected log text and is checked
  // by its answer alone.
  const std::vector<Case> cases = {
      {"another session's log", "gemini", chats / "session-other.jsonl", std::nullopt, "refused", gemini_refusal},
      {"not a session log", "gemini", chats / "notes.jsonl", std::nullopt, "refused", gemini_refusal},
      {"no project folder", "gemini", root_ / ".gemini" / "tmp" / "chats" / "session-shallow.jsonl", std::nullopt,
       "refused", gemini_refusal},
      {"outside the Gemini home", "gemini", root_ / "elsewhere" / "repo" / "chats" / "session-outside.jsonl",
       std::nullopt, "refused", gemini_refusal},
      {"a first line that is no JSON", "gemini", chats / "session-broken.jsonl", std::nullopt, "refused",
       gemini_refusal},
      {"a handed subagent", "gemini", chats / "session-2026-12-30T10-00-11111111.jsonl",
       "33333333-3333-3333-3333-333333333333", "refused", gemini_refusal},
      {"a vendor the daemon records no terminal of", "codex", chats / "session-2026-12-30T10-00-11111111.jsonl",
       std::nullopt, "refused", ""},
      {"its log, the vendor in capitals", "GEMINI", chats / "session-2026-12-30T10-00-11111111.jsonl", std::nullopt,
       "recording", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same message, so only lines logged after this point count; an
    // earlier case's line would otherwise satisfy a later one.
    const size_t logged_before = log_.Texts().size();
    RecordTerminalSourceDto request = TerminalHook(root_);
    request.vendor = c.vendor;
    request.transcript_path = c.log.string();
    request.subagent_id = c.subagent;
    EXPECT_EQ(AwaitInTest(io_, control_->Sources().RecordTerminalSourceAsync(request, CancelToken())).value_or(""),
              c.answer);
    const std::vector<std::string> texts = log_.Texts();
    if (!c.logged.empty()) {
      EXPECT_TRUE(std::any_of(texts.begin() + static_cast<std::ptrdiff_t>(logged_before), texts.end(),
                              [&](const std::string& text) { return text.find(c.logged) != std::string::npos; }));
    }
  }
  ASSERT_EQ(recorder->recorded.size(), 1u);
  // The request said `GEMINI`; the recorder must receive the vendor in its lower-case form, and
  // the session without hyphens.
  EXPECT_EQ(recorder->recorded[0].vendor, "gemini");
  EXPECT_EQ(recorder->recorded[0].session_id, "11111111111111111111111111111111");
  EXPECT_EQ(recorder->recorded[0].transcript_path,
            std::filesystem::canonical(chats / "session-2026-12-30T10-00-11111111.jsonl").string());
  // The exit is checked for this vendor as well, and the log names its own process.
  recorder->exited = true;
  RecordTerminalSourceDto exited = TerminalHook(root_);
  exited.vendor = "gemini";
  exited.transcript_path = (chats / "session-2026-12-30T10-00-11111111.jsonl").string();
  EXPECT_EQ(AwaitInTest(io_, control_->Sources().RecordTerminalSourceAsync(exited, CancelToken())).value_or(""),
            "refused");
  EXPECT_TRUE(log_.Contains("its Gemini process has exited"));
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// A launcher that passes the person's arguments through as they are.
class LocalSpawnLauncher : public IHostedAgentLauncher {
 public:
  bool IsAvailable() const override { return true; }
  Result<void> Prepare(const RuntimeStartContext&) override { return Result<void>(); }
  Result<LauncherArgs> BuildArgs(const RuntimeStartContext&) override { return LauncherArgs{}; }
  // The arguments go through unchanged, so the fake program can print them back for comparison.
  // The fixed session id spares the test from depending on a generated one.
  Result<LauncherArgs> BuildPassthrough(const RuntimeStartContext&,
                                        const std::vector<std::string>& arguments) override {
    return LauncherArgs{.args = arguments, .mcp_config_path = std::nullopt, .session_id = "sess-1",
                        .permission_mode = std::nullopt};
  }
  void Cleanup(const LauncherCleanup&) override {}
  bool HooksWired(const RuntimeStartContext&) const override { return false; }
  bool DisablesApprovalPrompts(const RuntimeStartContext&) const override { return false; }
};

// Names the program to run as a fixed path, so that a spawn starts the script written by the
// fixture and not one found on the machine.
class LocalSpawnProgram final : public IVendorProgram {
 public:
  explicit LocalSpawnProgram(std::string path) : path_(std::move(path)) {}
  std::string Program() const override { return path_; }

 private:
  std::string path_;
};

// Adds what a spawn needs to the control fixture: a fake vendor script, a real pseudo-terminal and
// a run port whose registration fails. Its tests must call ServeSpawn instead of Serve.
class LocalSpawnTest : public LocalAgentControlTest {
 public:
  void ServeSpawn() {
    // The script prints the environment markers and its arguments, then exits with 5. This one
    // line of output shows what the control passed to the child, and the unusual code shows that
    // the exit status came through.
    const std::filesystem::path script =
        testing_support::FakeClaudeScript()
            .Line("echo \"agent=${DRAV_AGENT_ID:-none} rendered=${DRAV_RENDERED_AGENT:-none} args=$*\"\n")
            .Line("exit 5\n")
            .WriteAs(root_ / "claude");
    LocalControlParts parts = Parts();
    // Replaces any entry the default parts may have for this vendor, so only the fake program can
    // be started.
    parts.spawn.vendors.insert_or_assign("claude",
                                         LocalSpawnVendor{.launcher = MakeShared<LocalSpawnLauncher>(),
                                                          .program = MakeShared<LocalSpawnProgram>(script.string())});
    // The pseudo-terminal runs on the system clock, since a real child process does not wait for
    // the manual one.
    parts.spawn.pty_factory = MakeShared<UnixPtyProcessFactory>(spawner_, MakeShared<UnixPtyReader>(), SystemClock());
    Shared<orchestrator_testing::FnLocalAgentRun> run = MakeShared<orchestrator_testing::FnLocalAgentRun>();
    // Notes the id and then reports failure, so each spawn that registers also tests that the
    // agent is kept when the server cannot be reached.
    run->register_agent = [this](std::shared_ptr<AgentInstance> agent) -> asio::awaitable<Result<void>> {
      registered_.push_back(agent->id);
      co_return Error::Make(ErrorReason::kIo, "server away");
    };
    run->start = [this](const std::shared_ptr<AgentInstance>& agent) {
      // Counted before the pump is spawned, so PumpsEnded cannot report that all have ended while
      // this one has yet to start.
      pipeline_->pumps++;
      asio::co_spawn(io_, pipeline_->Pump(agent), testing_support::FailTestOnException{"spawn pump"});
    };
    parts.spawn.run = run;
    Serve(std::move(parts));
  }

  LocalFrame SpawnFrame(std::string vendor, std::string cwd, bool is_private,
                        WorkLocation work = WorkLocation::kBorrowedCwd,
                        std::optional<std::string> account = std::nullopt) {
    LocalSpawnRequest request;
    request.account = std::move(account);
    request.vendor = std::move(vendor);
    request.work = work;
    request.is_private = is_private;
    request.cwd = std::move(cwd);
    // The script prints its arguments joined by spaces, so these two appear as `--flag two words`
    // in the expected output.
    request.args = {"--flag", "two words"};
    request.cols = 100;
    request.rows = 30;
    return LocalFrame::Raw(FrameType::kSpawn, FrameCodec::BuildSpawn(request));
  }

  UnixSpawnerThread spawner_;
  std::vector<std::string> registered_;
};

TEST_F(LocalSpawnTest, SpawnRefusalsLeaveNothingBehind) {
  ServeSpawn();
  // A directory whose worktrees root would lie outside it.
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "linked");
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "linked" / ".brindaval");
  struct Case {
    std::string name;
    LocalFrame frame;
    std::string error;
  };
  // The last row names an account while no registry is set up. It has to fail, since falling back
  // to the default account would run the agent under an identity the person did not choose.
  const std::vector<Case> cases = {
      {"unknown vendor", SpawnFrame("gemini", root_.string(), false), "Unknown vendor: gemini"},
      {"missing directory", SpawnFrame("claude", (root_ / "absent").string(), false),
       "Directory does not exist: " + (root_ / "absent").string()},
      {"owned worktree refused", SpawnFrame("claude", (root_ / "linked").string(), false, WorkLocation::kOwnedWorktree),
       "Launch failed: standalone_snapshot_destination_escape"},
      // No account registry: an account asked for is never the default one.
      {"an account without a registry",
       SpawnFrame("claude", root_.string(), false, WorkLocation::kBorrowedCwd, "work"),
       "account_unavailable: claude has no accounts"},
  };
  for (const Case& c : cases) {
    std::vector<LocalFrame> replies = Exchange(c.frame);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0], LocalFrame::Error(c.error)) << c.name;
  }
  // A refused spawn must leave no agent in the table, and must not have been announced to the
  // server either.
  EXPECT_TRUE(orchestrator_->Table().Agents().empty());
  EXPECT_TRUE(registered_.empty());

  AdmissionFence::Hold hold;
  // With the fence held, a request that would otherwise succeed is turned away with the retiring
  // text. The hold lasts to the end of the test, so it covers the exchange below.
  ASSERT_EQ(fence_->TryAcquire([] { return false; }, hold), FenceAcquireResult::kHeld);
  EXPECT_EQ(Exchange(SpawnFrame("claude", root_.string(), false)).at(0),
            LocalFrame::Error(std::string(LocalAgentControl::kSpawnRetiringText)));
}

TEST_F(LocalSpawnTest, SpawnAttachesTheTerminalAndKeepsAnUnregisteredAgent) {
  ServeSpawn();
  struct Case {
    bool is_private;
    bool registers;
  };
  // An ordinary spawn tries to register and goes on when that fails. A private one must not try at
  // all, so that the server does not learn of it.
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    // The list belongs to the fixture and would otherwise carry the first case's id into the
    // second.
    registered_.clear();
    LocalControlClient& client = Client();
    client.Open(SpawnFrame("claude", root_.string(), c.is_private));
    ASSERT_TRUE(Drive([&] { return client.closed; }));
    const std::vector<LocalFrame>& replies = client.frames;
    // Two frames are the least that can arrive, attached and exited, because a quick script may
    // have all of its output in the replay.
    ASSERT_GE(replies.size(), 2u) << (replies.empty() ? std::string() : replies.front().ToString());
    auto attached = FrameCodec::ParseAttached(replies.front());
    ASSERT_TRUE(attached) << replies.front().ToString();
    EXPECT_EQ(replies.front().type, FrameType::kAttached);
    const std::string id = attached->agent_id;
    // The id is made by the daemon, so only its form can be checked: 32 lower-case hex digits. The
    // value itself is then used to build the expected output.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(replies.back().type, FrameType::kExited);
    EXPECT_EQ(replies.back().exit_code, 5);
    // Output may be split between the replay and later frames depending on timing, so both are
    // joined before the search.
    std::string output = attached->replay;
    for (const LocalFrame& frame : replies) {
      if (frame.type == FrameType::kStdout) output += frame.bytes;
    }
    // Private spawns carry the agent marker too, so that a later start-up
    // finds what they leave behind; only the rendering marker is left out.
    const std::string expected = c.is_private ? "agent=" + id + " rendered=none args=--flag two words"
                                              : "agent=" + id + " rendered=1 args=--flag two words";
    // Searched for and not compared whole, because a terminal may add characters of its own, such
    // as a carriage return at the line's end.
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_EQ(registered_.size(), c.registers ? 1u : 0u);
    // The log line is demanded only where registration was tried; for the private spawn the second
    // half makes the check pass.
    EXPECT_TRUE(log_.Contains("continuing; terminal stays usable") || !c.registers);
  }
}

}  // namespace
}  // namespace drav
