#pragma once

// Keeps the server's lease on a resumed session's source alive while the
// resume is decided, tells the resume when the lease was lost, ends the
// lease when the resume is over and, when a resumed process outlives the
// decision, keeps the lease until that process exits. The single renewal
// and the end are the hand-off takeover's calls. Loop-only.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/logging/log.h"
#include "core/process/process_start_token.h"

namespace drav {

class HandoffTakeovers;

// One process, named by its pid and start identity.
using ProcessEvidence = ProcessIncarnation;

// Whether a process is still the one the daemon started.
class IProcessOwnership {
 public:
  virtual ~IProcessOwnership() = default;
  virtual bool StillOurs(int32_t pid, const std::string& identity) const = 0;
};

// False for a pid that is not alive; true for an alive pid of 0 or less;
// otherwise false only when the pid's start token is known to differ.
class StartTokenOwnership final : public IProcessOwnership {
 public:
  bool StillOurs(int32_t pid, const std::string& identity) const override;
};

struct SourceLeaseSettings {
  std::chrono::nanoseconds renew_interval = std::chrono::seconds(20);
  // The smaller of half the interval and 10 s.
  std::chrono::nanoseconds RenewTimeout() const;
  // The smaller of the interval and 1 s.
  std::chrono::nanoseconds ExitPoll() const;
};

class SourceLeaseKeeper {
 public:
  static constexpr LogMessage kLogSourceLeaseLost{13170, LogLevel::kWarning, "LogSourceLeaseLost",
                                                  "In-place resume: the lease on session {Session} was lost"};

  // Starts renewing at once. `daemon_stop` ends a handed-over watch without
  // ending the lease (it then runs out on the server).
  SourceLeaseKeeper(boost::asio::any_io_executor executor, HandoffTakeovers& leases,
                    const IProcessOwnership& ownership, const Clock& clock, SourceLeaseSettings settings,
                    CancelToken daemon_stop, std::string reservation_token, std::string source_session_id,
                    Logger logger);
  SourceLeaseKeeper(const SourceLeaseKeeper&) = delete;
  SourceLeaseKeeper& operator=(const SourceLeaseKeeper&) = delete;

  // True when the server renews the lease now; false at once once it was
  // lost.
  boost::asio::awaitable<bool> ConfirmAsync();
  // Hands the lease over to `process`; only the first call counts.
  void KeepUntilExit(ProcessEvidence process);
  // Ends the lease unless it was handed over.
  boost::asio::awaitable<void> DisposeAsync();

  bool Lost() const;
  std::chrono::nanoseconds RenewTimeout() const { return settings_.RenewTimeout(); }

 private:
  struct State;
  static boost::asio::awaitable<void> RenewLoopAsync(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> EndAsync(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> WatchAsync(std::shared_ptr<State> state, ProcessEvidence process);

  SourceLeaseSettings settings_;
  std::shared_ptr<State> state_;
};

}  // namespace drav
