#pragma once

// The processes an ACP child starts. While a child is being brought up (its
// handshake, a reconnect candidate's reload) the tracker samples its
// descendants every kTrackingInterval and keeps what it saw on the
// incarnation, so that a retired or disposed child's tree can be killed and
// confirmed gone even after the child itself exited.
//
// Relies on the process-tree probe and the clock of the runtime's reconnect
// support; without that support (or without a probe) it tracks nothing and
// every reap is confirmed at once. Loop-only.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "daemon/acp/runtime/acp_runtime_state.h"

namespace drav {

class AcpDescendantTracker {
 public:
  static constexpr std::chrono::milliseconds kTrackingInterval{50};
  static constexpr std::chrono::seconds kOrphanWait{5};

  explicit AcpDescendantTracker(const AcpRuntimeState& state) : state_(state) {}

  void Start(const std::shared_ptr<AcpIncarnation>& incarnation, CancelToken cancel);
  boost::asio::awaitable<void> StopAsync(std::shared_ptr<AcpIncarnation> incarnation);
  // Kills every descendant seen and waits for them within the support's
  // terminate window; false when one outlived it or the tracking failed.
  boost::asio::awaitable<bool> ReapAsync(std::shared_ptr<AcpIncarnation> incarnation);
  // Once the child is gone: kills the processes of its tree that outlived
  // their parents (adopted by the daemon and carrying the child's mark,
  // however fast they left) and waits kOrphanWait for their end; false when
  // one outlived it. Works with or without the reconnect support.
  boost::asio::awaitable<bool> ReapOrphansAsync(std::shared_ptr<AcpIncarnation> incarnation);

 private:
  boost::asio::awaitable<void> TrackAsync(std::shared_ptr<AcpIncarnation> incarnation, CancelToken cancel);
  void Merge(AcpIncarnation& incarnation);

  const AcpRuntimeState& state_;
};

}  // namespace drav
