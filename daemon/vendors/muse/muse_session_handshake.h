#pragma once

// Turns a freshly started Muse host into a ready session: "initialize" and
// its schema check, "initialized", then "session/start" (or
// "session/resume"), all within one budget of the request deadline. The
// session-ready signal takes the first outcome only: the session, or one
// of four failures (an unsupported schema, a session id other than the
// minted one, a failed handshake, the host ending first).
//
// Loop-only.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/vendors/muse/muse_hosted_session.h"
#include "daemon/vendors/muse/muse_launch_plan.h"
#include "daemon/vendors/muse/muse_msp.h"

namespace drav {

class IAcpActivity;
class MuseMspRequests;
class MuseTurnState;

// What a runtime's session is started with.
struct MuseSessionSettings {
  std::string agent_id;
  std::string workspace_root;
  std::optional<std::string> model;
  MuseLaunchPlan plan;
  // The daemon's version, "0.0.0" when it has none.
  std::string client_version;
};

class MuseSessionHandshake {
 public:
  static constexpr LogMessage kLogFingerprint{1498789930, LogLevel::kInformation, "HostFingerprint",
                                              "Muse: host schema fingerprint {Fingerprint} (agentId={AgentId})."};
  static constexpr LogMessage kLogNotReady{1498789931, LogLevel::kWarning, "SessionNotReady", "{Message} {Cause}"};

  MuseSessionHandshake(boost::asio::any_io_executor executor, MuseMspRequests& requests, MuseTurnState& turns,
                       IAcpActivity& activity, const MuseSessionSettings& settings, const Clock& clock, Logger logger);

  // Never fails: every outcome goes to Ready().
  boost::asio::awaitable<void> RunAsync();

  // Set once the session is applied; failed (invalid_operation) with the
  // reason it never became ready.
  const Completion<Done>& Ready() const { return ready_; }
  // What the failed handshake's message stands on, when it has a cause.
  const std::optional<Error>& FailureCause() const { return cause_; }
  const std::optional<MuseHostHandshake>& Handshake() const { return handshake_; }
  const std::optional<MuseSessionDescriptor>& Session() const { return session_; }
  // The running session's id, else the minted one.
  std::string LaunchSessionId() const;

  // The first outcome wins: a later one changes nothing and is not logged.
  void FaultIfUnresolved(std::string message, std::optional<Error> cause);

 private:
  boost::asio::awaitable<Result<void>> StepsAsync();
  std::string BuildSessionRequest(int64_t id) const;
  // False when the session was refused for its id (the signal is set).
  Result<bool> ApplySession(const MuseMspFrame& answer);

  boost::asio::any_io_executor executor_;
  MuseMspRequests& requests_;
  MuseTurnState& turns_;
  IAcpActivity& activity_;
  const MuseSessionSettings& settings_;
  const Clock& clock_;
  Logger logger_;
  Completion<Done> ready_;
  std::optional<Error> cause_;
  std::optional<MuseHostHandshake> handshake_;
  std::optional<MuseSessionDescriptor> session_;
};

}  // namespace drav
