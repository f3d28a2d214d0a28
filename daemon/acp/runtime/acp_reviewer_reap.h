#pragma once

// Reaping an unattended reviewer: the MCP surface it was given changed, it
// asked a person something nobody is there to answer, or it produced nothing
// within its first-output bound. The first cause wins (the reap verdict gate
// keeps it for the launch's failure report); the reap stops every task of
// the runtime and terminates the installed child within kReviewerReapGrace.
//
// Relies on the runtime's state for the installed child and its shutdown,
// and on the first turn's settling, which closes the launch window of the
// verdict gate. Loop-only.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/process/reap_verdict_gate.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_runtime_state.h"

namespace drav {

class AcpReviewerReap final : public IAcpUnattendedReaper, private ILaunchWindow {
 public:
  explicit AcpReviewerReap(AcpRuntimeState& state);

  // A violation is logged; an unexpected interaction was logged by the
  // bridge already.
  void ReapForViolation(std::string violation) { Start(std::move(violation), true); }
  void Reap(std::string reason) override { Start(std::move(reason), false); }

  ReapVerdictGate& Gate() { return gate_; }
  const ReapVerdictGate& Gate() const { return gate_; }

 private:
  // Open until the first turn settles.
  bool IsOpen() const override;
  void Start(std::string reason, bool log_violation);
  boost::asio::awaitable<void> TerminateAsync(std::string reason);

  AcpRuntimeState& state_;
  ReapVerdictGate gate_;
};

}  // namespace drav
