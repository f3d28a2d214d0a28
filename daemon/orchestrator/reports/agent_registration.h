#pragma once

// Registering a published agent with the server and starting its run there.
// The server's answer decides whether the run starts now, after a later
// registration on a new connection (a refusal that concerns the connection
// only), or never (a refusal of the agent). The agent's Registration
// completion moves once: true when registered, false when refused.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"
#include "core/logging/log.h"

namespace drav {

class AgentInstance;

// The registration message of a hosted agent, built afresh from its record
// at launch and at every re-registration after a reconnect: the launch's
// members, the runtime's transport, the start title (none and not derived
// without one), the announced resumed session and whether it still awaits
// the server's first answer. The hub link fills the active count; the
// session id, process key and replaced agent are an attached session's and
// stay none. The account members stay none: the daemon runs no vendor
// accounts of its own.
AgentRegistered BuildAgentRegistered(AgentInstance& agent);

// The hub's registration calls (the server connection implements them).
class IAgentRegistrationHub {
 public:
  virtual ~IAgentRegistrationHub() = default;
  // The hub link fills the members it owns (counts, session, process key).
  virtual boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(
      AgentRegistered registration) = 0;
  virtual boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t cols,
                                                                           int32_t rows, CancelToken cancel) = 0;
};

// Where the start of a registered run goes (the agent-run event queue);
// never waits.
class IRunStartedQueue {
 public:
  virtual ~IRunStartedQueue() = default;
  virtual void EnqueueRunStarted(const std::string& agent_id, AgentRunStarted event) = 0;
};

// Remembers the repository a run works in (the daemon's repository list) and
// advertises the daemon's repository paths again.
class IRunRepositories {
 public:
  virtual ~IRunRepositories() = default;
  virtual boost::asio::awaitable<Result<void>> RememberAsync(std::string repo_path) = 0;
};

// What a launch asks of the registration: registering its published agent,
// and the refusal a resumed agent's answer amounts to.
class ILaunchRegistration {
 public:
  virtual ~ILaunchRegistration() = default;
  virtual boost::asio::awaitable<Result<AgentRegisteredResponse>> RegisterAgentAsync(
      std::shared_ptr<AgentInstance> agent) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> ResumeRefusalAsync(std::shared_ptr<AgentInstance> agent,
                                                                                AgentRegisteredResponse answer) = 0;
};

struct AgentRegistrationOptions {
  IAgentRegistrationHub& hub;
  IRunStartedQueue& run_starts;
  IRunRepositories& repositories;
  // The daemon's stop token.
  CancelToken stopping;
  // Resume readiness wait (DRAV_RESUME_READINESS_SECONDS).
  std::chrono::nanoseconds resume_readiness = std::chrono::seconds(10);
  const Clock& clock;
};

class AgentRegistration final : public ILaunchRegistration {
 public:
  static constexpr LogMessage kLogRefusedForConnection{
      12210, LogLevel::kWarning, "LogRegistrationRefusedForConnection",
      "Server refused the registration of agent {AgentId} for this connection ({Reason}); it stays reported, and "
      "its run starts once a registration is taken"};
  static constexpr LogMessage kLogRefused{12211, LogLevel::kWarning, "LogRegistrationRefused",
                                          "Server refused the registration of agent {AgentId} ({Reason})"};
  static constexpr LogMessage kLogDimsSendCancelled{
      12212, LogLevel::kDebug, "LogTerminalDimsSendCancelled",
      "Terminal dimensions for agent {AgentId} not sent: the daemon is shutting down"};
  static constexpr LogMessage kLogDimsSendFailed{
      12213, LogLevel::kWarning, "LogTerminalDimsSendFailed",
      "Failed to send terminal dimensions for agent {AgentId} (read-only viewers may render garbled until the next "
      "reconnect)"};
  static constexpr LogMessage kLogRepoPathPersistFailed{12214, LogLevel::kWarning, "LogRepoPathPersistFailed",
                                                        "Failed to persist repo path for agent {AgentId}"};
  static constexpr LogMessage kLogRegisteredWorkFailed{
      12215, LogLevel::kWarning, "LogRegisteredWorkFailed",
      "Work that waited for the registration of agent {AgentId} failed: {Error}"};

  using Continuation = std::function<boost::asio::awaitable<void>()>;

  AgentRegistration(boost::asio::any_io_executor executor, AgentRegistrationOptions options, Logger logger);

  // A private agent is never registered: it gets the local accepted answer
  // and its Registration stays pending. A failing call is returned as its
  // error (the launch fails on it).
  boost::asio::awaitable<Result<AgentRegisteredResponse>> RegisterAgentAsync(
      std::shared_ptr<AgentInstance> agent) override;
  // Sends the terminal size, then queues AgentRunStarted unless the agent
  // was refused, is being stopped or has ended.
  boost::asio::awaitable<void> StartRegisteredRunAsync(std::shared_ptr<AgentInstance> agent);
  // Waits (until the agent ends) for its Registration and runs the matching
  // continuation; failures are logged, never thrown.
  boost::asio::awaitable<void> OnceRegisteredAsync(std::shared_ptr<AgentInstance> agent, Continuation on_registered,
                                                   Continuation on_refused = nullptr);
  // The refusal a resumed agent's registration amounts to, or none.
  boost::asio::awaitable<std::optional<std::string>> ResumeRefusalAsync(std::shared_ptr<AgentInstance> agent,
                                                                        AgentRegisteredResponse answer) override;

 private:
  boost::asio::any_io_executor executor_;
  AgentRegistrationOptions options_;
  Logger logger_;
};

}  // namespace drav
