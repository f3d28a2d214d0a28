#pragma once

// Locks of transcript journal paths within the process, so that a journal's
// writer, the discard of a failed launch's journal and the sweep never touch
// one file at the same time. Paths are compared in their full form (a
// trailing "/" is ignored); nothing is kept for a path nobody holds.
// Loop-only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/keyed_async_gate.h"
#include "core/base/error.h"

namespace drav {

class JournalPathLocks {
 public:
  using Lease = KeyedAsyncGate::Releaser;

  explicit JournalPathLocks(const Clock& clock) : clock_(clock) {}

  // The lease, or none when `wait` ran out first; "cancelled" when `cancel`
  // came first.
  boost::asio::awaitable<Result<std::optional<Lease>>> AcquireAsync(std::string path, std::chrono::nanoseconds wait,
                                                                    CancelToken cancel = {});
  // Paths with a holder or a waiter.
  size_t PathCount() const { return gate_.KeyCount(); }
  static std::string KeyOf(std::string_view path);

 private:
  const Clock& clock_;
  KeyedAsyncGate gate_;
};

}  // namespace drav
