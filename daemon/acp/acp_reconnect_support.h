#pragma once

// What an ACP runtime is given to replace a dead child in place: the respawn
// hook, the pid-record hooks, the process-tree probe and the limits of its
// reconnects. The reconnect itself belongs to the runtime.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"

namespace drav {

class AcpChildProcess;

// Keeps the agent's pid record pointing at the live child.
class IAcpPidRecord {
 public:
  virtual ~IAcpPidRecord() = default;
  // Writes the record for a newly spawned child; its failure fails that
  // reconnect attempt.
  virtual Result<void> Record(pid_t pid) = 0;
  virtual void Clear() = 0;
};

// The record of an agent nothing is known of yet: writing fails (a child
// that dies before registration cannot be reconnected with a correct
// record), clearing does nothing.
class UnwiredAcpPidRecord final : public IAcpPidRecord {
 public:
  static constexpr std::string_view kMessage =
      "ACP reconnect: PID recorder not yet wired (crash raced launch registration).";
  Result<void> Record(pid_t pid) override;
  void Clear() override {}
};

// The process-tree operations used to find and retire a dead child's
// descendants.
class IAcpProcessTree {
 public:
  virtual ~IAcpProcessTree() = default;
  virtual std::vector<std::pair<pid_t, std::string>> Descendants(pid_t pid) const = 0;
  virtual void Kill(pid_t pid, std::string_view token) const = 0;
  virtual bool IsAlive(pid_t pid, std::string_view token) const = 0;
};

// Over ProcessTree and the start tokens: descendants of a pid whose token
// cannot be read are none; a pid is alive unless it is gone or its token
// definitely no longer matches (non-positive pids count as alive).
class SystemAcpProcessTree final : public IAcpProcessTree {
 public:
  std::vector<std::pair<pid_t, std::string>> Descendants(pid_t pid) const override;
  void Kill(pid_t pid, std::string_view token) const override;
  bool IsAlive(pid_t pid, std::string_view token) const override;
};

// Starts a new child of the same vendor as the first was started.
class IAcpRespawner {
 public:
  virtual ~IAcpRespawner() = default;
  virtual Result<std::unique_ptr<AcpChildProcess>> Respawn() = 0;
};

struct AcpReconnectSupport {
  Shared<IAcpRespawner> respawn;
  std::reference_wrapper<const Clock> clock = SystemClock();
  Shared<IAcpPidRecord> pid_record;
  // The child's process tree (SystemAcpProcessTree); none: the child's
  // descendants are neither tracked nor retired, so a reconnect's back-off is
  // the clock's only waiter.
  std::optional<Shared<const IAcpProcessTree>> process_tree;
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
