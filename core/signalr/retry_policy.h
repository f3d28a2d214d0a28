#pragma once

// The reconnect policy of a hub connection: asked, after a loss and after
// every failed attempt, how long to wait before the next attempt.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/http/hub_retry_policy.h"
#include "core/signalr/hub_error.h"

namespace drav::signalr {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // The delay before the next attempt, or none to stop reconnecting (the
  // connection is then closed).
  virtual std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryContext& context) = 0;
};

}  // namespace drav::signalr
