#pragma once

// Delivers user input to a Muse host, one input at a time: a new turn
// ("turn/start") while idle, else into the running turn ("turn/steer"). A
// steer counts as taken once the host echoes it in the turn; a refused
// steer, or (on a host that echoes steered input) a turn that ends without
// it, falls back to a new turn. Every request has the request deadline; an
// ordinary input whose acceptance is not confirmed in time is reported
// delivered, the first prompt's (strict) delivery fails instead.
//
// Loop-only.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/logging/log.h"

namespace drav {

class MuseMspRequests;
class MuseSessionHandshake;
class MuseTurnState;
struct MuseSessionSettings;

class MuseTurnInput {
 public:
  static constexpr std::chrono::seconds kSteerSeenWait{30};
  static constexpr std::chrono::seconds kSettleWait{30};

  static constexpr LogMessage kLogNotAccepted{1498789950, LogLevel::kWarning, "InputNotAccepted",
                                              "Muse: the input was not accepted: {Error} (agentId={AgentId})."};
  static constexpr LogMessage kLogSteerRefused{
      1498789951, LogLevel::kInformation, "SteerRefused",
      "Muse: steer into turn {TurnId} was refused ({Error}); starting a new turn (agentId={AgentId})."};
  static constexpr LogMessage kLogSteerNotSeen{
      1498789952, LogLevel::kWarning, "SteerNotSeen",
      "Muse: steer into turn {TurnId} was admitted but not seen in the turn within {Seconds}s; the input is reported "
      "delivered (agentId={AgentId})."};
  static constexpr LogMessage kLogTurnEndedUnseen{
      1498789953, LogLevel::kWarning, "SteerTurnEndedUnseen",
      "Muse: turn {TurnId} ended before the steered input was seen in it; the input is reported delivered "
      "(agentId={AgentId})."};
  static constexpr LogMessage kLogTurnEndedWithout{
      1498789954, LogLevel::kInformation, "SteerTurnEndedWithout",
      "Muse: turn {TurnId} ended without taking the steered input; starting a new turn (agentId={AgentId})."};
  static constexpr LogMessage kLogNotSettled{
      1498789955, LogLevel::kDebug, "SteerTurnNotSettled",
      "Muse: the refused steer's turn did not settle in time (agentId={AgentId})."};

  MuseTurnInput(MuseMspRequests& requests, MuseTurnState& turns, const MuseSessionHandshake& session,
                const MuseSessionSettings& settings, const Clock& clock, Logger logger, CancelToken lifetime);

  // `strict`: a deadline expiry fails the delivery instead of counting it
  // delivered.
  boost::asio::awaitable<Result<void>> DeliverAsync(std::string text, bool strict);
  // "turn/cancel" for the running turn; done once the line is written.
  // Nothing is sent while no turn runs.
  boost::asio::awaitable<Result<void>> CancelRunningTurnAsync();

 private:
  boost::asio::awaitable<Result<void>> DeliverHoldingGateAsync(const std::string& text, bool strict);
  // True: the input counts as delivered in the running turn.
  boost::asio::awaitable<Result<bool>> SteerAsync(const std::string& session_id, const std::string& turn_id,
                                                  const std::string& text, bool strict);
  boost::asio::awaitable<bool> AwaitSteerOutcomeAsync(const std::string& turn_id, const Completion<bool>& outcome);
  boost::asio::awaitable<void> WaitForTurnToSettleAsync();

  MuseMspRequests& requests_;
  MuseTurnState& turns_;
  const MuseSessionHandshake& session_;
  const MuseSessionSettings& settings_;
  const Clock& clock_;
  Logger logger_;
  CancelToken lifetime_;
  AsyncGate gate_;
};

}  // namespace drav
