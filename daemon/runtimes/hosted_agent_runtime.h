#pragma once

// The contract through which the orchestrator drives every hosted agent,
// whatever its transport (a vendor program in a pseudo-terminal, an ACP
// child, an app-server), split by role: the process, its input, its terminal
// and its stop. A caller takes the role it needs. Operations with a body here
// have a default that an implementation overrides only where it differs.
//
// Input operations answer a Result: a runtime that will not take an input
// says so with the reason input_not_admitted and a message.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"
#include "daemon/runtimes/pid_recorded_runtime.h"
#include "daemon/runtimes/runtime_start_context.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

// How the launch prompt's delivery ended.
enum class LaunchPromptOutcome {
  kDelivered,
  kDeliveredAfterMaxWait,
  kAgentExited,
  kStopRequested,
  kCancelled,
  kWriteFailed,
  kConfirmed,
  kConfirmedAfterResubmit,
  kNotConfirmed,
};

// What StartCompaction answers.
struct CompactionStart {
  enum class Kind : int32_t { kStarted = 0, kPromptOpen = 1, kUnsupported = 2 };
  // Handing the request to the agent, or none.
  std::optional<Completion<Done>> written;
  // The compaction itself, or none when the runtime cannot observe it.
  std::optional<Completion<Done>> completed;
  Kind kind = Kind::kUnsupported;
};

// The agent's process: who it is and whether it ended.
class IAgentProcess {
 public:
  virtual ~IAgentProcess() = default;

  // "claude", "codex", ...
  virtual std::string Vendor() const = 0;
  // "pty", "app-server" or "mod".
  virtual std::string RuntimeTransport() const { return "pty"; }
  // The vendor's own session or thread id to resume with.
  virtual std::optional<std::string> VendorResumeToken() const { return std::nullopt; }
  // 0 when there is no child.
  virtual int Pid() const = 0;
  virtual bool HasExited() const = 0;
  // None while running.
  virtual std::optional<int> ExitCode() const = 0;
  // Identifies the child's start, so a reused pid is never taken for it.
  virtual std::optional<std::string> StartIdentity() const { return std::nullopt; }
  // Why the runtime ended its own agent, for runtimes that hold a reap
  // verdict gate; none otherwise.
  virtual std::optional<TerminationVerdict> ReadTerminationVerdict() const { return std::nullopt; }
  // Completes once the agent's run ended (or `cancel` fired). A runtime with
  // a terminal ends with its output.
  virtual boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) = 0;
};

// What goes to the agent: messages, keys, the launch prompt, compaction.
class IAgentInput {
 public:
  virtual ~IAgentInput() = default;

  virtual void NoteTurnRelayed() {}
  virtual void NoteSessionStarted() {}

  // Submits the pending input again while `still_wanted` holds; true when it
  // did.
  virtual boost::asio::awaitable<bool> ResubmitAsync(std::function<bool()> still_wanted);
  virtual std::optional<Completion<LaunchPromptOutcome>> LaunchPromptDelivery() const { return std::nullopt; }
  virtual bool LaunchPromptUnconfirmed() const { return false; }
  // Completes when the launch prompt is overdue.
  virtual std::optional<Completion<Done>> LaunchPromptOverdue() const { return std::nullopt; }

  virtual boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) = 0;
  // Completes once the text was written to the agent.
  virtual boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text);
  virtual boost::asio::awaitable<Result<void>> SendOwnerInputAsync(std::string text);
  // The admission, whose value is the write (see InputAdmission).
  virtual boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                                json::Guid dispatch_id);
  virtual CompactionStart StartCompaction(json::Guid dispatch_id);
  // Completes when no turn is running.
  virtual boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel);
  virtual bool RequiresSourceClaimBeforeFirstTurn() const { return false; }
  // Completes once the held-back first turn was started.
  virtual boost::asio::awaitable<void> BeginFirstTurnAsync(CancelToken cancel);
  // A named key ("escape", "enter", ...); a runtime without a use for the
  // key ignores it.
  virtual boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) = 0;
  // Runtimes that announce slash commands subscribe it to their relay.
  virtual void OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) { (void)listener; }
};

// The agent's terminal: its output, its size and the bytes typed into it.
// Only a runtime that runs its agent in a pseudo-terminal has one.
class IAgentTerminal {
 public:
  virtual ~IAgentTerminal() = default;

  // The next output chunk; none once the output ended (or `cancel` fired).
  // One reader only.
  virtual boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken cancel) = 0;
  // Whether the chunk ReadOutputAsync answered last draws something visible,
  // as opposed to pure control traffic. A terminal that does not read its
  // output's escape sequences counts every chunk as visible.
  virtual bool LastOutputVisible() const { return true; }
  // More output is already there: the next ReadOutputAsync answers without
  // waiting. A terminal that cannot tell answers false.
  virtual bool OutputWaiting() const { return false; }
  virtual boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) = 0;
  virtual void Resize(uint16_t cols, uint16_t rows) = 0;
  // What the screen shows, as the orchestrator reads it.
  virtual void NoteTerminalDialog(bool showing) { (void)showing; }
  virtual void NotePromptShown(bool shown) { (void)shown; }
};

// Ending the agent.
class IAgentStop {
 public:
  virtual ~IAgentStop() = default;

  // Asks the agent to end by itself.
  virtual boost::asio::awaitable<void> RequestGracefulStopAsync() = 0;
  // Ends when the child ended or `limit` passed.
  virtual boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) = 0;
  virtual boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) = 0;
  // Called once, in the agent's clean-up.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// What every hosted runtime does. The roles only some have (a terminal, a
// transcript source, a pid record per child) travel beside it in
// HostedRuntimeRoles.
class IHostedAgentRuntime : public IAgentProcess, public IAgentInput, public IAgentStop {};

// The one refusal of an operation a runtime does not do: reason
// invalid_operation, message "The <runtime> runtime does not take
// <operation>: <why>."
Error RuntimeRefusal(std::string_view runtime, std::string_view operation, std::string_view why);
bool IsRuntimeRefusal(const Error& error);

// A runtime that produces the agent's transcript itself, as envelopes.
class IAcpTranscriptSource {
 public:
  virtual ~IAcpTranscriptSource() = default;
  virtual std::optional<std::string> AcpSessionId() const = 0;
  virtual std::optional<std::string> Cwd() const = 0;
  virtual std::optional<std::string> ResolvedModel() const = 0;
  // True once an existing session was loaded rather than created.
  virtual bool Reopened() const = 0;
  // The next envelope; none once the stream ended (or `cancel` fired). One
  // reader only.
  virtual boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) = 0;
  // An envelope that is queued now, without waiting; lets the forwarder
  // take everything queued into one batch.
  virtual std::optional<AcpEventEnvelope> TryReadEnvelope() { return std::nullopt; }
  // Opens the first turn that the runtime held back until the transcript
  // source was claimed.
  virtual void ReleaseFirstTurn() {}
  // Told once whether the server bound the session.
  virtual void ServerBindSettled(bool bound) { (void)bound; }
};

// A started runtime and the roles it has beyond IHostedAgentRuntime's,
// read from its type once, where the runtime is made: nothing asks a runtime
// later what it can do.
struct HostedRuntimeRoles {
  // From the made runtime's own type: a pointer to the bare contract would
  // tell no role, so it is refused.
  template <class T>
    requires std::derived_from<T, IHostedAgentRuntime> && (!std::same_as<T, IHostedAgentRuntime>)
  HostedRuntimeRoles(const Shared<T>& made)  // NOLINT: the roles follow from the runtime's type
      : runtime(made) {
    if constexpr (std::derived_from<T, IAgentTerminal>) terminal = made;
    if constexpr (std::derived_from<T, IAcpTranscriptSource>) transcript = Shared<IAcpTranscriptSource>(made);
    if constexpr (std::derived_from<T, IPidRecordedRuntime>) pid_recorded = made;
  }

  Shared<IHostedAgentRuntime> runtime;
  // Optional: none means the agent has no terminal.
  std::shared_ptr<IAgentTerminal> terminal;
  // None: the agent's transcript is a vendor file.
  std::optional<Shared<IAcpTranscriptSource>> transcript;
  // Optional: none means the launch's child is the only one the pid record
  // names.
  std::shared_ptr<IPidRecordedRuntime> pid_recorded;
  // The gate of a runtime whose end leaves a reap verdict to wait for (an
  // ACP runtime); none for one whose status goes out at once.
  std::optional<std::reference_wrapper<ReapVerdictGate>> reap_gate;
};

// What a factory's start gives the orchestrator.
struct HostedRuntimeStart {
  HostedRuntimeRoles roles;
  // The MCP configuration written for the launch, or none.
  std::optional<std::string> mcp_config_path;
};

// What a vendor's terminal launcher answers: the program's arguments and
// what the launch selected.
struct LauncherArgs {
  std::vector<std::string> args;
  std::optional<std::string> mcp_config_path;
  std::optional<std::string> session_id;
  std::optional<std::string> permission_mode;
  bool operator==(const LauncherArgs&) const = default;
};

// What a launcher's clean-up reads of a finished agent.
struct LauncherCleanup {
  WorkLocation work = WorkLocation::kOwnedWorktree;
  std::shared_ptr<const WorktreeInfo> worktree;
  std::shared_ptr<const ResolvedAccount> account;
  std::optional<std::string> mcp_config_path;
};

// Prepares and builds the start of a vendor's own program in a
// pseudo-terminal (Claude Code, Codex).
class IHostedAgentLauncher {
 public:
  virtual ~IHostedAgentLauncher() = default;
  virtual bool IsAvailable() const = 0;
  // Readies the workspace; fails only when the launch cannot go on.
  virtual Result<void> Prepare(const RuntimeStartContext& context) = 0;
  // May block (a vendor's inventory of its configured servers): never called
  // on the event loop. A failure ends the launch before anything is spawned.
  virtual Result<LauncherArgs> BuildArgs(const RuntimeStartContext& context) = 0;
  // The person's own arguments, passed through; refused when they override
  // an option the daemon sets.
  virtual Result<LauncherArgs> BuildPassthrough(const RuntimeStartContext& context,
                                                const std::vector<std::string>& arguments) = 0;
  // Removes what Prepare and the launch left behind; never fails.
  virtual void Cleanup(const LauncherCleanup& agent) = 0;
  // The vendor's hooks are wired to report to this daemon.
  virtual bool HooksWired(const RuntimeStartContext& context) const = 0;
  // The launch turns the program's approval prompts off (Codex), so a
  // prompt is submitted with Enter pressed on a ladder.
  virtual bool DisablesApprovalPrompts(const RuntimeStartContext& context) const = 0;
};

}  // namespace drav
