#pragma once

// The orchestrator's side of an agent's transcript. For runtimes that emit
// their own transcript: start the forwarder once the server bound the
// session (or settle it unbound), confirm the session's launch, watch the
// forwarder and drain it when the agent ends. For vendors whose transcript
// is a file: find the session and its transcript after the spawn, never
// linking another session's file, and hand a found Claude Code transcript to
// the recorder. Also the repository's origin remote, asked of git.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/relay_records.h"
#include "core/control/local_frame.h"
#include "core/git/git_runner.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/hub/hub_reports.h"
#include "recording/recorded_source.h"

namespace drav {

class IAgentInput;
class IAgentStop;
class IHostedAgentRuntime;
class IAcpTranscriptSource;


// The hub's side of ACP transcripts (the server connection implements it).
class IAcpTranscriptHub {
 public:
  virtual ~IAcpTranscriptHub() = default;
  virtual void RegisterBinding(const std::string& agent_id, AcpBindInfo info) = 0;
  virtual void RemoveBinding(const std::string& agent_id) = 0;
  // `ownership_token` is the one the server gave with the source claim.
  virtual boost::asio::awaitable<Result<AcpLaunchConfirmOutcome>> ConfirmSessionLaunchAsync(std::string agent_id,
                                                                                            std::string session_id,
                                                                                            int64_t ownership_token,
                                                                                            CancelToken cancel) = 0;
};

// Forwards one agent's envelopes with sequence numbers and acknowledgements.
class IAcpTranscriptForwarder {
 public:
  virtual ~IAcpTranscriptForwarder() = default;
  // Until the stream ends or `cancel` fires; an error on a rejection.
  virtual boost::asio::awaitable<Result<void>> RunAsync(CancelToken cancel) = 0;
  // True once the server first accepted this binding's envelopes, false
  // when forwarding ended before; none when the forwarder cannot tell.
  virtual std::optional<Completion<bool>> BindOutcome() const { return std::nullopt; }
};

struct AcpForwarderSetup {
  std::string agent_id;
  std::optional<std::string> acp_session_id;
  Shared<IAcpTranscriptSource> source;
  // A new session's first envelope; none for a resumed one.
  std::optional<AcpEventEnvelope> initial_envelope;
  // Numbering continues after this for a resumed session; -1 for a new one.
  int64_t resume_from_sequence = -1;
};
// Builds the forwarder of one bound session.
class IAcpForwarderFactory {
 public:
  virtual ~IAcpForwarderFactory() = default;
  virtual Shared<IAcpTranscriptForwarder> Make(AcpForwarderSetup setup) = 0;
};

// The repository facts of a working directory, for session_started.
class IAcpRepositoryFacts {
 public:
  virtual ~IAcpRepositoryFacts() = default;
  virtual std::optional<AcpEventTranslator::RepositoryFacts> FactsOf(const std::optional<std::string>& cwd) = 0;
};

// Whether the agent is still in the agent table.
class IAgentPresence {
 public:
  virtual ~IAgentPresence() = default;
  virtual bool InTable() const = 0;
};

struct AcpForwarderHandle {
  Shared<IAcpTranscriptForwarder> forwarder;
  // Set when the forwarding task ended (it never fails).
  Completion<Done> run_task;
};

enum class TranscriptBinding { kUnknown = 0, kBound = 1, kUnbound = 2 };

// The ACP transcript state the agent record keeps.
class AgentAcpTranscript {
 public:
  CancelSource& Cancel() { return acp_cancel_; }
  std::optional<AcpForwarderHandle> Forwarder() const;
  TranscriptBinding Binding() const;
  void SetForwarder(AcpForwarderHandle handle);
  void SetBinding(TranscriptBinding binding);

 private:
  mutable std::mutex mutex_;
  CancelSource acp_cancel_;
  std::optional<AcpForwarderHandle> forwarder_;
  TranscriptBinding binding_ = TranscriptBinding::kUnknown;
};

struct AcpTranscriptContext {
  boost::asio::any_io_executor executor;
  std::reference_wrapper<const Clock> clock;
  Shared<IAcpTranscriptHub> hub;
  Shared<IAcpForwarderFactory> forwarders;
  Shared<IAcpRepositoryFacts> repository;
  Logger logger;
};

struct AcpBindAgent {
  std::string id;
  AgentAcpTranscript& transcript;
  Shared<const IAgentPresence> presence;
};

void StartForwarderAfterBind(const AcpTranscriptContext& context, const AcpBindAgent& agent,
                             const Shared<IAcpTranscriptSource>& source, const std::string& vendor,
                             int64_t resume_sequence);
void SettleUnboundTranscript(AgentAcpTranscript& transcript, IAcpTranscriptSource& source);
// Runs the first turn of an agent the server refused, so its prompt still
// runs; failures are logged.
boost::asio::awaitable<void> BeginRefusedFirstTurnAsync(Shared<IAgentInput> runtime, std::string agent_id,
                                                        CancelToken read_cancel, Logger logger);

// The steps that end an envelope-sourced launch the server did not take,
// run in this order for an agent still in the table.
class IEnvelopeLaunchFailure : public IAgentPresence {
 public:
  virtual void SetFailed() = 0;
  virtual boost::asio::awaitable<void> CleanupAsync() = 0;
  virtual boost::asio::awaitable<void> ReportLaunchFailedAsync(std::string reason) = 0;
};
boost::asio::awaitable<void> FailEnvelopeSourcedLaunchAsync(std::string agent_id, std::string reason,
                                                            Shared<IEnvelopeLaunchFailure> steps, Logger logger);

inline constexpr std::chrono::seconds kConfirmRetryDelay{5};
boost::asio::awaitable<void> ConfirmSessionLaunchLoopAsync(AcpTranscriptContext context, std::string agent_id,
                                                           std::string session_id, int64_t ownership_token,
                                                           CancelToken cancel);
// Never fails: a forwarder failure is logged.
boost::asio::awaitable<void> ForwardAcpTranscriptAsync(Shared<IAcpTranscriptForwarder> forwarder, std::string agent_id,
                                                       CancelToken cancel, Logger logger);

inline constexpr std::chrono::seconds kFinalDrainBudget{5};
// Disposes the runtime so its envelope stream completes, then gives the
// forwarder 5 s (on `clock`, which outlives the drain) to deliver the rest;
// cancels it after that.
boost::asio::awaitable<void> FinalDrainAcpTranscriptAsync(const Clock& clock, Logger logger, std::string agent_id,
                                                          // Optional: none has nothing to dispose first.
                                                          std::shared_ptr<IAgentStop> runtime,
                                                          AcpForwarderHandle handle, AgentAcpTranscript* transcript);

// A transcript the discovery found.
struct FoundTranscript {
  std::string session_id;
  std::string path;
  bool operator==(const FoundTranscript&) const = default;
};
// Where one agent's transcript is looked for; asked at every poll.
class ITranscriptLocator {
 public:
  virtual ~ITranscriptLocator() = default;
  // One discovery attempt: the transcript found now, or none.
  virtual std::optional<FoundTranscript> Locate() = 0;
};
using TranscriptLocator = std::shared_ptr<ITranscriptLocator>;

// A vendor's session finder (the Claude Code and Codex harnesses).
class ISessionTranscriptFinder {
 public:
  virtual ~ISessionTranscriptFinder() = default;
  // The transcript of a known session in a directory.
  virtual std::optional<FoundTranscript> FindSession(const std::string& directory, const std::string& session_id) = 0;
  // The newest transcript since `since` for a working directory.
  virtual std::optional<FoundTranscript> FindWinner(const std::string& directory, const std::string& cwd,
                                                    std::chrono::system_clock::time_point since) = 0;
};

struct DetectionAgent {
  std::string id;
  std::optional<std::string> session_id;
  std::optional<std::string> vendor_session;
  WorkLocation work = WorkLocation::kBorrowedCwd;
  std::string cwd;
  // The vendor's transcript directory in the agent's account layout
  // (Claude Code's project directory of the cwd, Codex's sessions).
  std::string transcript_directory;
  // The agent's runtime, which may know its session itself (Muse's).
  // Optional: none means only the transcript files tell the session.
  std::shared_ptr<const IHostedAgentRuntime> runtime;
};

// None for an agent that works in place with no known session id: another
// session in the same folder would match.
std::optional<TranscriptLocator> SessionLocator(const DetectionAgent& agent,
                                                std::chrono::system_clock::time_point since,
                                                Shared<ISessionTranscriptFinder> finder, bool always_locate,
                                                const Logger& logger);
std::optional<TranscriptLocator> ClaudeTranscriptLocator(const DetectionAgent& agent,
                                                         std::chrono::system_clock::time_point since,
                                                         Shared<ISessionTranscriptFinder> finder, const Logger& logger);
std::optional<TranscriptLocator> CodexRolloutLocator(const DetectionAgent& agent,
                                                     std::chrono::system_clock::time_point since,
                                                     Shared<ISessionTranscriptFinder> finder, const Logger& logger);

// None when the found transcript belongs to another session (warned once per
// path); the found transcript otherwise.
std::optional<FoundTranscript> OwnTranscript(const std::string& agent_id, const std::optional<std::string>& own_session,
                                             std::optional<FoundTranscript> found,
                                             std::set<std::string>& reported_paths, const Logger& logger);

// Runs the discovery over a locator (the discovery loop's side).
class IDiscoveryRunner {
 public:
  virtual ~IDiscoveryRunner() = default;
  virtual Completion<Done> Run(TranscriptLocator locator) = 0;
};

// Muse's own locator, asked with the agent.
class IMuseTranscripts {
 public:
  virtual ~IMuseTranscripts() = default;
  virtual std::optional<TranscriptLocator> LocatorFor(const DetectionAgent& agent) = 0;
};

struct DetectionLocators {
  Shared<ISessionTranscriptFinder> claude;
  Shared<ISessionTranscriptFinder> codex;
  Shared<IMuseTranscripts> muse;
};

// Starts the discovery for the vendor ("claude", "codex", "muse"); a
// completed task for any other vendor or when nothing can be located.
Completion<Done> DetectSessionIdAsync(const boost::asio::any_io_executor& executor, const DetectionAgent& agent,
                                      std::string_view vendor, std::chrono::system_clock::time_point since,
                                      const DetectionLocators& locators, IDiscoveryRunner& run,
                                      const Logger& logger);

// The recorder's side of a discovered transcript.
class ITranscriptObserver {
 public:
  virtual ~ITranscriptObserver() = default;
  // Started, not awaited.
  virtual void ObserveTranscript(RecordedSource source) = 0;
};
void FollowDiscoveredTranscript(ITranscriptObserver* recorder, const std::string& agent_id, std::string_view vendor,
                                const std::optional<std::string>& cwd, const std::optional<std::string>& session_id,
                                const std::string& path);

inline constexpr std::chrono::seconds kOriginRemoteLimit{10};
// The normalised origin URL of the repository around `directory`, or none
// for every failure (no git, no origin, a git that hangs past 10 s).
// Runs through `git`, the daemon's one git runner (its clock times the run).
boost::asio::awaitable<std::optional<std::string>> GetOriginRemoteAsync(GitRunner& git, std::string directory,
                                                                        CancelToken cancel);

}  // namespace drav
