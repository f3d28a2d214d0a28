#pragma once

// What local control works with beside the agent table: the recorder that
// takes handed sources and the checks a handed source passes, and the parts
// of a local spawn. Every member is required, and cannot be left empty; a
// subsystem the daemon does not have is a named absence chosen in the
// composition.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/control/recording_messages.h"
#include "core/harness/copilot/copilot_paths.h"
#include "core/harness/cursor/cursor_paths.h"
#include "core/harness/gemini/gemini_paths.h"
#include "core/harness/grok/grok_paths.h"
#include "core/harness/kiro/kiro_paths.h"
#include "core/harness/muse/muse_paths.h"
#include "core/harness/opencode/opencode_paths.h"
#include "core/policy/policy_snapshot.h"
#include "core/resume/resume_ledger_entry.h"
#include "daemon/control/admission_fence.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/permissions/permission_bridge_address.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "recording/recorded_source.h"

namespace drav {

class AgentInstance;
class AgentOutputPump;
class IOrchestratorHub;
class ISessionIdDetection;
struct ResolvedAccount;

// The recorder, as the recording-source hooks use it.
class ILocalSourceRecorder {
 public:
  virtual ~ILocalSourceRecorder() = default;
  virtual bool Enabled() const = 0;
  // The server has not told yet whether the daemon records.
  virtual bool Undecided() const = 0;
  // Why nothing is recorded while not `Enabled`.
  virtual std::string_view OffReason() const = 0;
  virtual bool Holds(const RecordedSource& source) const = 0;
  // Held, and its claim file still names this daemon.
  virtual bool HoldsFresh(const RecordedSource& source) const = 0;
  // True when it now records the source.
  virtual boost::asio::awaitable<bool> TryRecordAsync(RecordedSource source, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<bool> FinishForHookAsync(std::string session_id,
                                                          std::optional<ProcessIncarnation> process,
                                                          CancelToken cancel) = 0;
  virtual boost::asio::awaitable<RecordingDisable> DisableSessionAsync(std::string session_id, CancelToken cancel) = 0;
  virtual bool HasExited(const ProcessIncarnation& process) const = 0;
};

// Where a handed transcript lies: its resolved path and the project
// directory that holds it.
struct LocatedTranscript {
  std::string path;
  std::string project_directory;
};

// Where Claude Code and the Gemini CLI keep transcripts, and whether a
// terminal hook belongs to this daemon.
class IHandedSourceChecks {
 public:
  virtual ~IHandedSourceChecks() = default;
  // The Claude projects directory of an agent's account.
  virtual std::string ProjectsFor(const AgentInstance& agent) const = 0;
  // The Claude project directory that a working directory maps to.
  virtual std::string ProjectOf(std::string_view cwd) const = 0;
  // The Claude projects directory of a hook's Claude home.
  virtual std::string ProjectsOfHome(std::string_view claude_home) const = 0;
  // The transcript of `session` (or of its subagent) under `projects`; none
  // when the path is not that.
  virtual std::optional<LocatedTranscript> Locate(std::string_view path, std::string_view session,
                                                  std::optional<std::string_view> subagent,
                                                  std::string_view projects) const = 0;
  // The transcript a terminal hook of `vendor` (any but Claude Code) hands
  // over for `session`, where that vendor keeps it under this daemon's
  // homes, links resolved; none when the path is not that or the vendor is
  // none of these:
  // - "gemini": a Gemini CLI chat log under the Gemini home;
  // - "copilot": the Copilot CLI's "session-state/<session>/events.jsonl"
  //   under the Copilot home, or a VS Code Copilot chat's transcript
  //   "<workspace>/GitHub.copilot-chat/transcripts/<session>.jsonl" in VS
  //   Code's workspace storage;
  // - "cursor": an agent transcript "<session>.jsonl" under ~/.cursor;
  // - "opencode": "<session>.jsonl", as our plug-in writes it, anywhere
  //   under the OpenCode data directory;
  // - "mistral-vibe": exactly the live transcript path the configuration
  //   root gives the session, its source file naming the store;
  // - "antigravity": "brain/<session>/.system_generated/logs/transcript_full.jsonl"
  //   under the Antigravity root;
  // - "kiro": "<session>.jsonl" anywhere under the Kiro home;
  // - "grok": "<sessions>/<encoded cwd>/<session>/updates.jsonl" in the
  //   Grok home;
  // - "muse": the session.jsonl in the folder named by the session under
  //   the Muse sessions.
  virtual std::optional<LocatedTranscript> LocateTerminalTranscript(std::string_view vendor, std::string_view path,
                                                                    std::string_view session) const = 0;
  // A terminal hook's identity against this daemon's: the first refusal
  // text, or none.
  virtual std::optional<std::string> TerminalRefusal(const RecordTerminalSourceDto& request) const = 0;
};

// The daemon's own: its profile, server, configuration root, Claude Code
// home and Gemini CLI home. The daemon keeps no vendor accounts, so an
// agent's projects are those of Claude Code's home and no account's home is
// known.
class HandedSourceChecks final : public IHandedSourceChecks {
 public:
  HandedSourceChecks(std::string profile, std::string server_url, ConfigRoot config_root, std::string claude_home,
                     GeminiPaths gemini, CopilotPaths copilot, CursorPaths cursor, OpenCodePaths opencode,
                     KiroPaths kiro, GrokPaths grok, MusePaths muse);
  std::string ProjectsFor(const AgentInstance& agent) const override;
  std::string ProjectOf(std::string_view cwd) const override;
  std::string ProjectsOfHome(std::string_view claude_home) const override;
  std::optional<LocatedTranscript> Locate(std::string_view path, std::string_view session,
                                          std::optional<std::string_view> subagent,
                                          std::string_view projects) const override;
  std::optional<LocatedTranscript> LocateTerminalTranscript(std::string_view vendor, std::string_view path,
                                                            std::string_view session) const override;
  std::optional<std::string> TerminalRefusal(const RecordTerminalSourceDto& request) const override;

  // False unless `a` is absolute; both resolved, without a trailing
  // separator, compared ignoring case.
  static bool SameDirectory(std::string_view a, std::string_view b);

 private:
  std::optional<LocatedTranscript> LocateGeminiChatLog(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateCopilotEvents(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateCursorTranscript(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateOpenCodeTranscript(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateMistralVibeTranscript(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateAntigravityTranscript(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateKiroTranscript(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateGrokSessionLog(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateMuseTranscript(std::string_view path, std::string_view session) const;
  std::optional<LocatedTranscript> LocateVsCodeChat(std::string_view path, std::string_view session) const;
  const std::string profile_;
  const std::string server_url_;
  const ConfigRoot config_root_;
  const std::string claude_home_;
  const GeminiPaths gemini_;
  const CopilotPaths copilot_;
  const CursorPaths cursor_;
  const KiroPaths kiro_;
  const OpenCodePaths opencode_;
  const GrokPaths grok_;
  const MusePaths muse_;
};

// The program a vendor's spawn starts, asked at every spawn (a bare name is
// looked up on PATH then).
class IVendorProgram {
 public:
  virtual ~IVendorProgram() = default;
  virtual std::string Program() const = 0;
};

// The program the vendor's runtime factory starts for a server launch.
class FactoryProgram final : public IVendorProgram {
 public:
  explicit FactoryProgram(Shared<const IHostedAgentRuntimeFactory> factory) : factory_(std::move(factory)) {}
  std::string Program() const override { return factory_->CliPath(); }

 private:
  Shared<const IHostedAgentRuntimeFactory> factory_;
};

// A vendor a local spawn can start.
struct LocalSpawnVendor {
  Shared<IHostedAgentLauncher> launcher;
  Shared<const IVendorProgram> program;
};

// The account a person's selector names for a vendor.
class ISpawnAccounts {
 public:
  virtual ~ISpawnAccounts() = default;
  // None without a selector; an error's message is the answer.
  virtual Result<std::shared_ptr<const ResolvedAccount>> Resolve(const std::string& vendor,
                                                                 const std::optional<std::string>& selector) const = 0;
};

// What runs a published local agent: its registration with the server, its
// output pump and the detection of its session.
class ILocalAgentRun {
 public:
  virtual ~ILocalAgentRun() = default;
  virtual boost::asio::awaitable<Result<void>> RegisterAsync(std::shared_ptr<AgentInstance> agent) = 0;
  // Starts the output pump and the session detection; waits for neither.
  virtual void Start(const std::shared_ptr<AgentInstance>& agent, std::chrono::system_clock::time_point spawned) = 0;
};

// The server launch's own: registration, the output pump and the session
// detection. The registration and the pump outlive this object.
class PipelineAgentRun final : public ILocalAgentRun {
 public:
  PipelineAgentRun(boost::asio::any_io_executor executor, AgentRegistration& registration, AgentOutputPump& pump,
                   Shared<ISessionIdDetection> detection)
      : executor_(std::move(executor)), registration_(registration), pump_(pump), detection_(std::move(detection)) {}
  boost::asio::awaitable<Result<void>> RegisterAsync(std::shared_ptr<AgentInstance> agent) override;
  void Start(const std::shared_ptr<AgentInstance>& agent, std::chrono::system_clock::time_point spawned) override;

 private:
  boost::asio::any_io_executor executor_;
  AgentRegistration& registration_;
  AgentOutputPump& pump_;
  Shared<ISessionIdDetection> detection_;
};

struct LocalSpawnParts {
  // Vendors with a pseudo-terminal launcher; others are unknown to the spawn.
  std::map<std::string, LocalSpawnVendor> vendors;
  Shared<IPtyProcessFactory> pty_factory;
  Shared<const ISpawnAccounts> accounts;
  Shared<const IVendorAccountHomes> account_homes;
  // Tells a spawned runtime's typed texts that are a person's.
  Shared<const IPersonTextClassifier> person_text;
  Shared<IPermissionBridgeAddress> bridge;
  Shared<ILocalAgentRun> run;
  // Builds a spawn's approval-policy snapshot, as for a server launch; the
  // hub sends a shared one to the server.
  Shared<const IPolicySnapshotProvider> policy_snapshots;
  Shared<IOrchestratorHub> policy_uploads;
  // Where a spawned agent's pid record goes, and the daemon id and epoch its
  // process markers carry: after a kill -9 of the daemon, start-up reaping
  // ends what a local spawn left, as it does for a server launch.
  PidRecordDaemon pid_records;
};

// An agent known only from the resume ledger, as the agent list shows it.
struct LedgerOnlyAgent {
  ResumeLedgerEntry entry;
  std::string status;  // "Resuming" or "Interrupted"
  std::string state;   // "resuming", "interrupted" or "interrupted (<last error>)"
};

// The agents being resumed and those the ledger keeps interrupted.
class ILedgerOnlyAgents {
 public:
  virtual ~ILedgerOnlyAgents() = default;
  // The entries being resumed, then the interrupted ones, each group oldest
  // first; an agent in the agent table is left out.
  virtual std::vector<LedgerOnlyAgent> LedgerOnlyAgents() const = 0;
  virtual bool IsResuming(const std::string& agent_id) const = 0;
  // The flow participants still being resumed.
  virtual std::vector<std::string> PendingParticipantIds() const = 0;
  // The id's flow participant entry, when the ledger holds one.
  virtual std::optional<ResumeLedgerEntry> ParticipantEntry(const std::string& agent_id) const = 0;
  // Deletes the id's entry and gives up on its resume (held input dropped).
  virtual boost::asio::awaitable<DiscardedEntry> DiscardResumeEntryAsync(std::string agent_id) = 0;
  // The owned worktree and attachments a discarded entry's agent left.
  virtual boost::asio::awaitable<void> RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry) = 0;
  // A stop of an agent still being resumed: its entry is discarded (an
  // entry waiting for the lane makes no attempt, a running attempt is
  // cancelled) and what it left removed; an agent already back is stopped.
  // True when an entry was withdrawn, or the agent stopped.
  virtual boost::asio::awaitable<bool> WithdrawPendingAsync(std::string agent_id) = 0;
};

struct LocalControlParts {
  // Where terminal sizes are reported to the server.
  Shared<IAgentRegistrationHub> hub;
  // Counts work in flight (the busy flag); refuses spawns during a rename.
  Shared<AdmissionFence> fence;
  Shared<ILocalSourceRecorder> recorder;
  Shared<const IHandedSourceChecks> sources;
  LocalSpawnParts spawn;
  Shared<ILedgerOnlyAgents> ledger_agents;
  std::string server_url;
  std::string daemon_name;
};

}  // namespace drav
