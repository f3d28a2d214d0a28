#pragma once

// Terminal steering on or off for the person: the position is the
// "steering" property of consent.json (kept by the launch-consent store),
// and the steering socket is bound exactly while steering is on. Start,
// stop, a set request and the 5-second rebind check take turns through one
// gate; a check that finds the gate taken skips its turn. Loop-only.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/control/steering_messages.h"
#include "daemon/control/control_connection.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/steering/mod_attachments.h"
#include "daemon/steering/steering_endpoint.h"

namespace drav {

class SteeringSwitch {
 public:
  static constexpr std::chrono::seconds kCheckPeriod{5};
  static constexpr std::chrono::seconds kUnbindWait{5};

  struct Options {
    // Whether steering is offered at all; the daemon offers it.
    bool offered = true;
  };

  // Every reference must outlive the switch.
  SteeringSwitch(boost::asio::any_io_executor executor, LaunchConsentStore& consent, SteeringEndpoint& endpoint,
                 ModAttachments& attachments, const Clock& clock, Options options);
  ~SteeringSwitch();

  // Binds when steering is on, then starts the rebind check.
  boost::asio::awaitable<void> StartAsync(CancelToken cancel);
  // Ends the check and unbinds; the saved position stays.
  boost::asio::awaitable<void> StopAsync(CancelToken cancel);

  // "on" or "off", as saved.
  std::string State() const;
  boost::asio::awaitable<SteeringSetAckDto> SetAsync(bool on, CancelToken cancel);
  // Answers one SteeringSet request (the text "on" or "off", compared
  // exactly) with one SteeringSetAck frame.
  boost::asio::awaitable<void> HandleSetAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                              CancelToken cancel);

  // One turn of the periodic check (public for tests).
  void Rebind();
  bool Live() const { return live_; }

 private:
  boost::asio::awaitable<void> CheckLoopAsync(CancelToken stopping);
  SteeringSetAckDto Answer(bool ok, std::optional<std::string> reason, std::optional<std::string> detail) const;

  boost::asio::any_io_executor executor_;
  LaunchConsentStore& consent_;
  SteeringEndpoint& endpoint_;
  ModAttachments& attachments_;
  const Clock& clock_;
  const bool offered_;
  AsyncGate gate_;
  bool live_ = false;
  TaskScope check_;
  bool check_started_ = false;
  // Unbindings that outlast the switch-off's answer.
  TaskScope unbinding_;
};

}  // namespace drav
