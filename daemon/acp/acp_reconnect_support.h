#pragma once

// What an ACP runtime is given to replace a dead child in place: the respawn
// hook, the pid-record hooks, the process-tree probe and the limits of its
// reconnects. The reconnect itself belongs to the runtime.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"

namespace drav {

class AcpChildProcess;

// Keeps the agent's pid record pointing at the live child.
struct AcpPidRecordCallbacks {
  // Writes the record for a newly spawned child; its failure fails that
  // reconnect attempt.
  std::function<Result<void>(pid_t)> record;
  std::function<void()> clear;

  // Until the orchestrator wires real hooks: `record` fails (a child that
  // dies before registration cannot be reconnected with a correct record),
  // `clear` does nothing.
  static AcpPidRecordCallbacks Default();
};

// The process-tree operations used to find and retire a dead child's
// descendants.
struct AcpProcessTreeProbe {
  std::function<std::vector<std::pair<pid_t, std::string>>(pid_t)> descendants;
  std::function<void(pid_t, std::string_view)> kill;
  std::function<bool(pid_t, std::string_view)> is_alive;

  // Over ProcessTree and the start tokens: descendants of a pid whose token
  // cannot be read are none; a pid is alive unless it is gone or its token
  // definitely no longer matches (non-positive pids count as alive).
  static AcpProcessTreeProbe Default();
};

struct AcpReconnectSupport {
  // Starts a new child of the same vendor as the first was started.
  std::function<Result<std::unique_ptr<AcpChildProcess>>()> respawn;
  const Clock* clock = &SystemClock();
  AcpPidRecordCallbacks pid_callbacks = AcpPidRecordCallbacks::Default();
  AcpProcessTreeProbe process_tree = AcpProcessTreeProbe::Default();
  // Delays before the second and third attempts of one reconnect.
  std::vector<std::chrono::milliseconds> backoff = {std::chrono::seconds(1), std::chrono::seconds(3)};
  int32_t max_reconnects = 5;
  std::chrono::milliseconds terminate_window = std::chrono::seconds(5);
  std::chrono::milliseconds settle_window = std::chrono::seconds(10);
};

// The failure that ends reconnecting for good; `reason` ("protocol_mismatch",
// "load_session_withdrawn", "retirement_unconfirmed", ...) becomes the
// agent's end reason.
inline Error AcpReconnectTerminal(std::string_view reason, std::string message) {
  return Error::Make(reason, std::move(message));
}

}  // namespace drav
