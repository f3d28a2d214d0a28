#pragma once

// A change counter that coroutines wait on. Pulse() may run on any thread,
// also under other locks: it only takes its own lock and wakes each waiter
// on the waiter's own executor. A reader takes Version() first and then
// waits beyond it, so a pulse between the two is never lost.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

class ChangeSignal {
 public:
  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  // Records one change.
  void Pulse();
  uint64_t Version() const;

  // True once the version is greater than `version` (at once when it
  // already is); false when `cancel` or the awaiting coroutine's Asio
  // cancellation came first. Never throws for a cancellation.
  boost::asio::awaitable<bool> WaitBeyond(uint64_t version, CancelToken cancel = {});

  struct Waiter;

 private:
  mutable std::mutex mutex_;
  uint64_t version_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace drav
