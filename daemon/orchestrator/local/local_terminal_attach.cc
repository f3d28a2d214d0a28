// Attaching a terminal client to a hosted agent: replay, live output through
// the client's bounded sink, input, resizes and the size clamp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/async_gate.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/orchestrator/local/local_terminal_attach.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/reports/agent_registration.h"

namespace drav {

namespace asio = boost::asio;

namespace {

inline constexpr LogMessage kLogTerminalDimsSendFailed{
    13102, LogLevel::kWarning, "LogTerminalDimsSendFailed",
    "Failed to send terminal dimensions for agent {AgentId} (read-only viewers may render garbled until the next "
    "reconnect)"};
inline constexpr LogMessage kLogTerminalDimsSendCancelled{
    13103, LogLevel::kDebug, "LogTerminalDimsSendCancelled",
    "Terminal dimensions for agent {AgentId} not sent: the daemon is shutting down"};

// Every frame to one client goes through its gate, so replay, live output,
// errors and the exit never interleave.
asio::awaitable<void> AttachWriteFrame(std::shared_ptr<AsyncGate> gate, std::shared_ptr<ControlConnection> connection,
                                       LocalFrame frame) {
  std::optional<AsyncGate::Permit> permit = co_await gate->EnterAsync();
  if (!permit) co_return;
  (void)co_await connection->Write(frame);
}

asio::awaitable<void> AttachRunWriter(std::shared_ptr<LocalSocketSink> sink, CancelToken cancel,
                                      std::shared_ptr<Event> done, CancelSource on_overflow) {
  co_await sink->RunAsync(cancel);
  // An overflow ends the attachment at once, not at the client's next frame.
  if (sink->Detached()) on_overflow.Cancel();
  done->Set();
}

asio::awaitable<void> AttachReadFrame(std::shared_ptr<ControlConnection> connection,
                                      std::shared_ptr<Result<std::optional<LocalFrame>>> out) {
  *out = co_await connection->Read();
}

// The frames a client sees first: when the agent's runtime started (when
// asked), then the replay of its terminal.
asio::awaitable<void> WriteOpeningFramesAsync(const std::shared_ptr<AsyncGate>& gate,
                                              const std::shared_ptr<ControlConnection>& connection,
                                              const AgentInstance& agent, const std::string& replay, bool read_only,
                                              bool with_runtime) {
  if (with_runtime) {
    LocalFrame started;
    started.type = FrameType::kRuntimeStarted;
    started.started_at = json::UtcDateTime::FromUnixNanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(agent.created_at.time_since_epoch()).count());
    co_await AttachWriteFrame(gate, connection, std::move(started));
  }
  co_await AttachWriteFrame(gate, connection,
                            read_only
                                ? FrameCodec::AttachedReadOnly(agent.id, local_agent::ProtectionReason(agent), replay)
                                : FrameCodec::Attached(agent.id, replay));
}

// Hands a client's keystrokes to the agent's terminal; false when the
// runtime takes no raw input, which ends the attachment.
asio::awaitable<bool> ForwardStdinAsync(AgentInstance& agent, const std::string& bytes,
                                        const std::shared_ptr<AsyncGate>& gate,
                                        const std::shared_ptr<ControlConnection>& connection) {
  AgentActivityClock* clock = agent.activity_clock.get();
  const int64_t generation = clock ? clock->WaitGeneration() : 0;
  const bool submit = LocalTerminalAttach::IsSubmit(bytes);
  if (!submit && clock) clock->NoteViewerInput();
  Result<void> sent = co_await agent.terminal->SendRawInputAsync(bytes);
  if (!sent && IsRuntimeRefusal(sent.error())) {
    co_await AttachWriteFrame(gate, connection, LocalFrame::Error(std::string(LocalTerminalAttach::kNoRawInputText)));
    co_return false;
  }
  if (submit && clock) clock->ClearAwaitingInputSince(generation);
  co_return true;
}

// The frames a client sees last: the overflow that detached it, and the
// agent's exit.
asio::awaitable<void> WriteClosingFramesAsync(const std::shared_ptr<AsyncGate>& gate,
                                              const std::shared_ptr<ControlConnection>& connection,
                                              const AgentInstance& agent, const LocalSocketSink& sink) {
  if (sink.Detached() && !agent.runtime->HasExited()) {
    co_await AttachWriteFrame(gate, connection, LocalFrame::Error(std::string(LocalTerminalAttach::kOverflowText)));
  }
  if (agent.runtime->HasExited()) {
    LocalFrame exited;
    exited.type = FrameType::kExited;
    exited.exit_code = agent.runtime->ExitCode().value_or(0);
    co_await AttachWriteFrame(gate, connection, std::move(exited));
  }
}

}  // namespace

LocalTerminalAttach::LocalTerminalAttach(asio::any_io_executor executor, CancelToken shutdown, AgentTable& table,
                                         ITerminalMirrors& mirrors, IAgentRegistrationHub& hub, Logger logger)
    : executor_(std::move(executor)),
      shutdown_(std::move(shutdown)),
      table_(table),
      mirrors_(mirrors),
      hub_(hub),
      logger_(std::move(logger)) {}

bool LocalTerminalAttach::IsSubmit(std::string_view bytes) {
  return bytes.find('\r') != std::string_view::npos || bytes.find('\n') != std::string_view::npos;
}

asio::awaitable<void> LocalTerminalAttach::HandleAttachAsync(std::string agent_id,
                                                             std::shared_ptr<ControlConnection> connection,
                                                             CancelToken token, bool with_runtime) {
  std::shared_ptr<AgentInstance> agent = table_.Find(agent_id);
  if (!agent) {
    co_await connection->Write(LocalFrame::NoSuchAgent(agent_id));
    co_return;
  }
  if (!agent->HasTerminal()) {
    const std::string vendor = agent->runtime->Vendor();
    co_await connection->Write(
        LocalFrame::Error(agent_id + " is a hosted " + vendor +
                          " agent \u2014 it has no terminal to attach to. Drive it from the dashboard."));
    co_return;
  }
  const bool read_only = agent->kind != LaunchKind::kDefault && agent->kind != LaunchKind::kReview;
  co_await AttachClientLoopAsync(std::move(agent), std::move(connection), std::move(token), read_only, with_runtime);
}

asio::awaitable<void> LocalTerminalAttach::AttachClientLoopAsync(std::shared_ptr<AgentInstance> agent,
                                                                 std::shared_ptr<ControlConnection> connection,
                                                                 CancelToken token, bool read_only, bool with_runtime) {
  auto executor = co_await asio::this_coro::executor;
  auto gate = std::make_shared<AsyncGate>();
  auto sink = std::make_shared<LocalSocketSink>(MakeShared<StdoutFrameWriter>(gate, connection));

  // The replay and the sink's place in the fan-out are taken in one step:
  // the pump appends and fans out in one step too, so every chunk reaches
  // the client exactly once.
  std::string replay = agent->output_buffer.Snapshot();
  agent->terminal_clients.Add(sink);

  CancelSource linked = CancelSource::LinkedTo(token);
  CancelRegistration on_exit = agent->exited_cts.Token().OnCancel([linked] { linked.Cancel(); });
  auto writer_done = std::make_shared<Event>(executor);
  std::exception_ptr failure;
  try {
    co_await WriteOpeningFramesAsync(gate, connection, *agent, replay, read_only, with_runtime);
    replay.clear();
    // Chunks the pump handed over since the replay waited in the queue, so
    // live output follows the replay.
    Spawn(executor, "attach writer " + agent->id, AttachRunWriter(sink, token, writer_done, linked));
    co_await ReadClientFramesAsync(*agent, AttachClient{gate, connection, sink}, linked, read_only);
    sink->Complete();
    co_await writer_done->Wait();
    co_await WriteClosingFramesAsync(gate, connection, *agent, *sink);
  } catch (...) {
    failure = std::current_exception();
  }

  // Whatever ended the attachment, the client gives up its place and no
  // longer holds the terminal small; the agent runs on.
  sink->Complete();
  on_exit.Reset();
  agent->terminal_clients.Remove(sink.get());
  ClampPty(*agent);
  ReportSizeUnlessQueued(*agent, QueueSize(*agent));
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> LocalTerminalAttach::ReadClientFramesAsync(AgentInstance& agent, AttachClient client,
                                                                 const CancelSource& linked, bool read_only) {
  while (!linked.IsCancelled()) {
    auto read = std::make_shared<Result<std::optional<LocalFrame>>>(std::optional<LocalFrame>());
    try {
      co_await RunCancellable(AttachReadFrame(client.connection, read), linked.Token());
    } catch (...) {
      break;
    }
    if (linked.IsCancelled() || !*read || !**read) break;
    const LocalFrame& frame = ***read;
    if (frame.type == FrameType::kDetach) break;
    if (read_only) continue;
    if (frame.type == FrameType::kStdin) {
      if (!co_await ForwardStdinAsync(agent, frame.bytes, client.gate, client.connection)) break;
    } else if (frame.type == FrameType::kResize) {
      ApplyResizeClamp(agent, client.sink.get(), TerminalSize{frame.cols, frame.rows});
    }
  }
}

void LocalTerminalAttach::ApplyResizeClamp(AgentInstance& agent, const LocalSocketSink* sink, TerminalSize size) {
  agent.terminal_clients.SetClientSize(sink, size);
  ClampPty(agent);
  ReportSizeUnlessQueued(agent, QueueSize(agent));
}

void LocalTerminalAttach::ClampPty(AgentInstance& agent) {
  const TerminalSize clamp = agent.terminal_clients.Clamp();
  if (clamp.cols == 0 || clamp.rows == 0) return;
  if (agent.activity_clock) agent.activity_clock->NoteViewerInput();
  if (agent.terminal) agent.terminal->Resize(clamp.cols, clamp.rows);
  agent.current_cols = clamp.cols;
  agent.current_rows = clamp.rows;
}

bool LocalTerminalAttach::QueueSize(AgentInstance& agent) {
  if (agent.current_cols == 0 || agent.current_rows == 0) return false;
  return mirrors_.QueueSize(agent);
}

void LocalTerminalAttach::ReportSizeUnlessQueued(AgentInstance& agent, bool queued) {
  if (queued || agent.is_private) return;
  Spawn(executor_, "terminal size " + agent.id,
        SafeSendDimsAsync(agent.id, TerminalSize{agent.current_cols, agent.current_rows}));
}

asio::awaitable<void> LocalTerminalAttach::SafeSendDimsAsync(std::string agent_id, TerminalSize size) {
  if (shutdown_.IsCancelled()) co_return;
  Result<void> sent = co_await hub_.SendTerminalDimensionsAsync(agent_id, size.cols, size.rows, CancelToken{});
  if (sent) co_return;
  if (shutdown_.IsCancelled() && sent.error().IsCancelled()) {
    logger_.Log(kLogTerminalDimsSendCancelled, agent_id);
  } else {
    logger_.Log(kLogTerminalDimsSendFailed, agent_id);
  }
}

}  // namespace drav
