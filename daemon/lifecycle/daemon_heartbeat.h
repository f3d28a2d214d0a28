#pragma once

// While the daemon runs it touches `<name>.heartbeat` in the daemons
// directory once a minute, so that after a crash or a kill the next daemon
// of that name can tell roughly when this one was last alive. The first
// beat comes one period after the start. A failing beat is logged and the
// loop goes on; the file then keeps its older time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/store/daemon_store.h"

namespace drav {

class DaemonHeartbeat {
 public:
  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr std::string_view kExtension = "heartbeat";

  // `store` none disables the heartbeat.
  DaemonHeartbeat(std::optional<DaemonStore> store, std::string name, Logger logger,
                  const Clock& clock = SystemClock());

  // The loop; ends when `stopping` is cancelled.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // Touches the file once: creates the directory (owner-only) and the file
  // when missing, and sets its modification time to the clock's now.
  void Beat();

  // The file's modification time, none when it does not exist.
  static std::optional<std::chrono::system_clock::time_point> LastBeat(const DaemonStore& store,
                                                                       std::string_view name);

 private:
  std::optional<DaemonStore> store_;
  std::string name_;
  Logger logger_;
  const Clock& clock_;
};

}  // namespace drav
