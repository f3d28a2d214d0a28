#pragma once

// What a vendor watches after typed input was delivered at its terminal:
// whether the turn the input was meant to start really started. Steering
// starts the vendor's probe inside the delivery section, just before the
// input is written, and follows it once the delivery is over. Each vendor's
// probe is in its own folder, chosen by the vendor's row in
// vendor_tables/terminal_turn_probe_table.cc; a vendor that watches nothing
// has the row of no probe.
//
// Loop code, like steering; every part a probe is built with is steering's
// and outlives it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/contracts/vendor_facts.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/steering/dispatched_input_ledger.h"

namespace drav {

class AgentInstance;

// Steering's parts that a vendor's probe works with.
struct TerminalTurnProbeParts {
  boost::asio::any_io_executor executor;
  const Clock& clock;
  IOrchestratorHub& hub;
  DispatchedInputLedger& input_ledger;
  // The probes' background work runs here, stopped with steering's.
  TaskScope& tasks;
  // The daemon's stop.
  CancelToken shutdown;
  const Logger& logger;
};

// One started probe: what the turn is measured from.
class IStartedTurnProbe {
 public:
  virtual ~IStartedTurnProbe() = default;
  // The input was delivered (`dispatch_id`: the server's, when it gave one).
  virtual void Follow(std::optional<json::Guid> dispatch_id) = 0;
};

class ITerminalTurnProbe {
 public:
  virtual ~ITerminalTurnProbe() = default;
  // Inside the delivery section, just before input is written at `agent`'s
  // terminal; none: the vendor probes no turn.
  virtual std::unique_ptr<IStartedTurnProbe> Start(std::shared_ptr<AgentInstance> agent) = 0;
  // How many probes it started at `agent`'s terminal.
  virtual int64_t StartedFor(const std::shared_ptr<AgentInstance>& agent) const = 0;
};

// The probe of a vendor that watches no turn.
class NoTerminalTurnProbe final : public ITerminalTurnProbe {
 public:
  std::unique_ptr<IStartedTurnProbe> Start(std::shared_ptr<AgentInstance> /*agent*/) override { return nullptr; }
  int64_t StartedFor(const std::shared_ptr<AgentInstance>& /*agent*/) const override { return 0; }
};

// Every vendor's probe, made once from its row.
class TerminalTurnProbes {
 public:
  explicit TerminalTurnProbes(const TerminalTurnProbeParts& parts);
  TerminalTurnProbes(const TerminalTurnProbes&) = delete;
  TerminalTurnProbes& operator=(const TerminalTurnProbes&) = delete;

  // The probe of `vendor`, compared ignoring ASCII case; the probe of none
  // for an id that names no harness.
  ITerminalTurnProbe& For(std::string_view vendor);
  ITerminalTurnProbe& None() { return none_; }

 private:
  // Made by the vendor's row.
  static std::unique_ptr<ITerminalTurnProbe> Make(HarnessId harness, const TerminalTurnProbeParts& parts);

  std::array<std::unique_ptr<ITerminalTurnProbe>, kHarnessCount> probes_;
  NoTerminalTurnProbe none_;
};

}  // namespace drav
