#pragma once

// The reconnect policy of a hub connection: asked, after a loss and after
// every failed attempt, how long to wait before the next attempt.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/signalr/hub_error.h"

namespace drav::signalr {

struct RetryContext {
  // Reconnect attempts already made since the loss (0 right after it).
  int64_t previous_retry_count = 0;
  // Time since reconnecting began.
  std::chrono::milliseconds elapsed{0};
  // Why the connection was lost, or why the last attempt failed; none when
  // the server closed the connection without an error.
  std::optional<Error> retry_reason;
  // Ladder steps already walked by earlier reconnects whose connections
  // were lost before they stayed up for the connection's stable period; a
  // ladder goes on from previous_retry_count + earlier_steps.
  int64_t earlier_steps = 0;
};

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // The delay before the next attempt, or none to stop reconnecting (the
  // connection is then closed).
  virtual std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryContext& context) = 0;
};

}  // namespace drav::signalr
